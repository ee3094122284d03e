"""Which functions of the application's libraries hand new memory to their caller, as the
libraries themselves declare it in their GObject introspection files (installed with their
development packages): a constructor (its new object is the caller's, also where it is floating,
which the files call "transfer none"), and a function whose value, or one of whose out arguments,
is the caller's to free ("transfer full" or "container"). leaks.py reads this to tell memory that
a library made for the application from memory that it keeps for itself."""
import functools
import os
import xml.etree.ElementTree as ElementTree

ANNOTATIONS = "/usr/share/gir-1.0"

# The libraries of leaking_libraries.txt that declare their functions, by annotation file.
NAMESPACES = ("GLib-2.0", "GObject-2.0", "Gio-2.0", "Gdk-4.0", "GdkX11-4.0", "Gsk-4.0", "Gtk-4.0",
              "GdkPixbuf-2.0", "Pango-1.0", "Graphene-1.0", "JavaScriptCore-6.0", "Soup-3.0", "WebKit-6.0")

# GLib's allocators return a bare pointer, which the files call "transfer none", and g_vasprintf
# writes its new string to an argument that they call "transfer none" too; yet each hands its
# memory to the caller.
GLIB_ALLOCATORS = {
    "g_malloc", "g_malloc0", "g_malloc_n", "g_malloc0_n", "g_realloc", "g_realloc_n", "g_try_malloc",
    "g_try_malloc0", "g_try_malloc_n", "g_try_malloc0_n", "g_try_realloc", "g_try_realloc_n",
    "g_aligned_alloc", "g_aligned_alloc0", "g_slice_alloc", "g_slice_alloc0", "g_slice_copy",
    "g_memdup", "g_memdup2", "g_strdup", "g_strndup", "g_strnfill", "g_strdup_printf",
    "g_strdup_vprintf", "g_vasprintf", "g_strconcat", "g_strjoin", "g_strjoinv", "g_strdupv", "g_strsplit",
    "g_build_filename", "g_build_path", "g_string_new", "g_string_new_len", "g_string_sized_new",
    "g_bytes_new", "g_bytes_new_take", "g_ptr_array_new", "g_ptr_array_sized_new", "g_array_new",
    "g_array_sized_new", "g_hash_table_new", "g_hash_table_new_full", "g_list_append",
    "g_list_prepend", "g_slist_append", "g_slist_prepend", "g_list_alloc", "g_slist_alloc",
    "g_object_new", "g_object_new_valist", "g_object_new_with_properties", "g_object_newv",
    "g_type_create_instance",
}

CORE = "{http://www.gtk.org/introspection/core/1.0}"
C_IDENTIFIER = "{http://www.gtk.org/introspection/c/1.0}identifier"
CALLERS = ("full", "container")


def _hands_out(element):
    if element.tag == CORE + "constructor":
        return True
    value = element.find(CORE + "return-value")
    if value is not None and value.get("transfer-ownership") in CALLERS:
        return True
    arguments = element.find(CORE + "parameters")
    return arguments is not None and any(
        argument.get("direction") in ("out", "inout") and argument.get("transfer-ownership") in CALLERS
        for argument in arguments)


@functools.cache
def functions():
    """The C names of the functions that hand new memory to their caller."""
    found = set(GLIB_ALLOCATORS)
    kinds = {CORE + kind for kind in ("function", "method", "constructor")}
    for namespace in NAMESPACES:
        # A missing file fails the judge: without it, each leak through that library would count as
        # the library's.
        for _, element in ElementTree.iterparse(os.path.join(ANNOTATIONS, namespace + ".gir")):
            if element.tag in kinds:
                if element.get(C_IDENTIFIER) and _hands_out(element):
                    found.add(element.get(C_IDENTIFIER))
                element.clear()
    return frozenset(found)
