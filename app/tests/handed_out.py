"""Which functions of the application's libraries hand new memory to their caller, as the
libraries themselves declare it in their GObject introspection files (installed with their
development packages): a constructor (its new object is the caller's, also where it is floating,
which the files call "transfer none"), and a function whose value, or one of whose out arguments,
is the caller's to free ("transfer full" or "container"). The libraries without such a file
(Xlib, cairo, fontconfig, FreeType, xkbcommon, EGL and GLX, D-Bus) are listed here by hand, from
their manuals: each function whose value or out argument the caller frees or destroys. leaks.py
reads this to tell memory that a library made for the application from memory that it keeps for
itself."""
import functools
import os
import xml.etree.ElementTree as ElementTree

ANNOTATIONS = "/usr/share/gir-1.0"

# The libraries of leaking_libraries.txt that declare their functions, by annotation file.
NAMESPACES = ("GLib-2.0", "GObject-2.0", "Gio-2.0", "Gdk-4.0", "GdkX11-4.0", "Gsk-4.0", "Gtk-4.0",
              "GdkPixbuf-2.0", "Pango-1.0", "Graphene-1.0", "JavaScriptCore-6.0", "Soup-3.0", "WebKit-6.0",
              "HarfBuzz-0.0")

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

# Xlib: what XFree, XDestroyImage, XFreeFontInfo, XFreeModifiermap, XCloseDisplay, XFreeGC,
# XDestroyRegion, XrmDestroyDatabase, XCloseIM, XDestroyIC, XFreeStringList or XkbFreeKeyboard frees.
X11_ALLOCATORS = {
    "XAllocSizeHints", "XAllocWMHints", "XAllocClassHint", "XAllocIconSize", "XAllocStandardColormap",
    "XGetWindowProperty", "XFetchName", "XGetIconName", "XFetchBytes", "XFetchBuffer", "XGetWMName",
    "XGetWMIconName", "XGetWMClientMachine", "XGetTextProperty", "XGetWMHints", "XGetClassHint",
    "XGetIconSizes", "XGetWMProtocols", "XGetWMColormapWindows", "XGetCommand", "XGetRGBColormaps",
    "XQueryTree", "XListProperties", "XListFonts", "XListFontsWithInfo", "XListFontPath", "XGetFontPath",
    "XListExtensions", "XListInstalledColormaps", "XListDepths", "XListPixmapFormats", "XListHosts",
    "XGetAtomName", "XGetAtomNames", "XGetKeyboardMapping", "XGetModifierMapping", "XNewModifiermap",
    "XGetMotionEvents", "XGetImage", "XCreateImage", "XSubImage", "XGetVisualInfo", "XLoadQueryFont",
    "XQueryFont", "XCreateFontSet", "XOpenDisplay", "XCreateGC", "XCreateRegion", "XPolygonRegion",
    "XScreenResourceString", "XrmGetStringDatabase", "XrmGetFileDatabase", "XOpenIM", "XCreateIC",
    "XVaCreateNestedList", "XStringListToTextProperty", "XTextPropertyToStringList",
    "XmbTextListToTextProperty", "XwcTextListToTextProperty", "Xutf8TextListToTextProperty",
    "XmbTextPropertyToTextList", "XwcTextPropertyToTextList", "Xutf8TextPropertyToTextList",
    "XkbGetMap", "XkbGetKeyboard", "XkbGetKeyboardByName", "XkbAllocKeyboard",
}

# cairo: what cairo_destroy, cairo_surface_destroy, cairo_pattern_destroy, cairo_region_destroy,
# cairo_font_options_destroy, cairo_font_face_destroy, cairo_scaled_font_destroy,
# cairo_path_destroy or cairo_rectangle_list_destroy frees.
CAIRO_ALLOCATORS = {
    "cairo_create", "cairo_image_surface_create", "cairo_image_surface_create_for_data",
    "cairo_image_surface_create_from_png", "cairo_image_surface_create_from_png_stream",
    "cairo_surface_create_similar", "cairo_surface_create_similar_image", "cairo_surface_create_for_rectangle",
    "cairo_recording_surface_create", "cairo_xlib_surface_create", "cairo_xlib_surface_create_for_bitmap",
    "cairo_pdf_surface_create", "cairo_pdf_surface_create_for_stream", "cairo_ps_surface_create",
    "cairo_ps_surface_create_for_stream", "cairo_svg_surface_create", "cairo_svg_surface_create_for_stream",
    "cairo_pattern_create_rgb", "cairo_pattern_create_rgba", "cairo_pattern_create_for_surface",
    "cairo_pattern_create_linear", "cairo_pattern_create_radial", "cairo_pattern_create_mesh",
    "cairo_pattern_create_raster_source", "cairo_pop_group", "cairo_region_create",
    "cairo_region_create_rectangle", "cairo_region_create_rectangles", "cairo_region_copy",
    "cairo_font_options_create", "cairo_font_options_copy", "cairo_toy_font_face_create",
    "cairo_user_font_face_create", "cairo_ft_font_face_create_for_ft_face", "cairo_ft_font_face_create_for_pattern",
    "cairo_scaled_font_create", "cairo_copy_path", "cairo_copy_path_flat", "cairo_copy_clip_rectangle_list",
}

# fontconfig: what FcPatternDestroy, FcFontSetDestroy, FcObjectSetDestroy, FcCharSetDestroy,
# FcLangSetDestroy, FcStrSetDestroy, FcStrListDone, FcStrFree, FcConfigDestroy, FcRangeDestroy or
# FcValueDestroy frees.
FONTCONFIG_ALLOCATORS = {
    "FcPatternCreate", "FcPatternDuplicate", "FcPatternBuild", "FcPatternVaBuild", "FcPatternFilter",
    "FcPatternFormat", "FcNameParse", "FcNameUnparse", "FcFontList", "FcFontSetList", "FcFontSetCreate",
    "FcFontSort", "FcFontSetSort", "FcFontMatch", "FcFontSetMatch", "FcFontRenderPrepare", "FcObjectSetCreate",
    "FcObjectSetBuild", "FcObjectSetVaBuild", "FcCharSetCreate", "FcCharSetNew", "FcCharSetUnion",
    "FcCharSetIntersect", "FcCharSetSubtract", "FcLangSetCreate", "FcLangSetCopy", "FcLangSetUnion",
    "FcLangSetSubtract", "FcLangSetGetLangs", "FcGetLangs", "FcGetDefaultLangs", "FcStrSetCreate",
    "FcStrListCreate", "FcStrCopy", "FcStrCopyFilename", "FcStrDowncase", "FcStrPlus", "FcStrBuildFilename",
    "FcStrDirname", "FcStrBasename", "FcConfigCreate", "FcInitLoadConfig", "FcInitLoadConfigAndFonts",
    "FcConfigFilename", "FcConfigGetFilename", "FcConfigGetConfigDirs", "FcConfigGetFontDirs",
    "FcConfigGetConfigFiles", "FcConfigGetCacheDirs", "FcFreeTypeQuery", "FcFreeTypeQueryFace",
    "FcFreeTypeCharSet", "FcFreeTypeCharSetAndSpacing", "FcValueSave", "FcRangeCreateDouble",
    "FcRangeCreateInteger", "FcRangeCopy", "FcCacheCopySet",
}

# FreeType: what FT_Done_FreeType, FT_Done_Face, FT_Done_Size, FT_Done_Glyph, FT_Outline_Done or
# FT_Stroker_Done frees.
FREETYPE_ALLOCATORS = {
    "FT_Init_FreeType", "FT_New_Library", "FT_New_Face", "FT_New_Memory_Face", "FT_Open_Face", "FT_New_Size",
    "FT_Get_Glyph", "FT_Glyph_Copy", "FT_Outline_New", "FT_Stroker_New",
}

# xkbcommon: what xkb_context_unref, xkb_keymap_unref, xkb_state_unref, xkb_compose_table_unref,
# xkb_compose_state_unref or free (a keymap's text) frees.
XKBCOMMON_ALLOCATORS = {
    "xkb_context_new", "xkb_keymap_new_from_names", "xkb_keymap_new_from_file", "xkb_keymap_new_from_string",
    "xkb_keymap_new_from_buffer", "xkb_keymap_get_as_string", "xkb_state_new", "xkb_compose_table_new_from_locale",
    "xkb_compose_table_new_from_file", "xkb_compose_table_new_from_buffer", "xkb_compose_state_new",
    "xkb_x11_keymap_new_from_device", "xkb_x11_state_new_from_device",
}

# EGL and GLX: the contexts, surfaces, images and syncs the caller destroys, and what GLX hands
# out for XFree. (libepoxy hands its caller no memory: its dispatch tables are its own.)
GL_ALLOCATORS = {
    "eglCreateContext", "eglCreateWindowSurface", "eglCreatePlatformWindowSurface", "eglCreatePbufferSurface",
    "eglCreatePixmapSurface", "eglCreatePlatformPixmapSurface", "eglCreateImage", "eglCreateImageKHR",
    "eglCreateSync", "eglCreateSyncKHR", "glXCreateContext", "glXCreateNewContext", "glXCreateContextAttribsARB",
    "glXCreateWindow", "glXCreatePixmap", "glXCreateGLXPixmap", "glXCreatePbuffer", "glXChooseVisual",
    "glXChooseFBConfig", "glXGetFBConfigs", "glXGetVisualFromFBConfig",
}

# D-Bus: what dbus_message_unref, dbus_connection_unref, dbus_pending_call_unref,
# dbus_server_unref, dbus_free, dbus_free_string_array or dbus_address_entries_free frees.
DBUS_ALLOCATORS = {
    "dbus_malloc", "dbus_malloc0", "dbus_realloc", "dbus_message_new", "dbus_message_new_method_call",
    "dbus_message_new_method_return", "dbus_message_new_error", "dbus_message_new_error_printf",
    "dbus_message_new_signal", "dbus_message_copy", "dbus_message_demarshal", "dbus_message_marshal",
    "dbus_message_iter_get_signature", "dbus_connection_open", "dbus_connection_open_private", "dbus_bus_get",
    "dbus_bus_get_private", "dbus_connection_send_with_reply", "dbus_connection_get_server_id",
    "dbus_server_listen", "dbus_server_get_address", "dbus_server_get_id", "dbus_get_local_machine_id",
    "dbus_try_get_local_machine_id", "dbus_address_escape_value", "dbus_address_unescape_value",
    "dbus_parse_address",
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
    found = set().union(GLIB_ALLOCATORS, X11_ALLOCATORS, CAIRO_ALLOCATORS, FONTCONFIG_ALLOCATORS,
                        FREETYPE_ALLOCATORS, XKBCOMMON_ALLOCATORS, GL_ALLOCATORS, DBUS_ALLOCATORS)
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
