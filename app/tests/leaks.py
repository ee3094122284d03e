"""Which leaks of LeakSanitizer's report at the application's exit are the application's own.

The report is read, not suppressed: a suppression matches a library anywhere in a leak's
stack, so GLib, which calls nearly all of the application's code, hid the application's leaks
too. Here a leak belongs to the first frame below the sanitizer's own that is

- in no module: a library unloaded before the exit (GTK probes graphics drivers and closes them
  again, GIO its modules); never the application, which stays loaded to the end;
- in the application's own program, outside the system's headers (standard-library templates
  compiled into it run for whoever called them): the application's leak;
- in a library of leaking_libraries.txt: that library's leak.

Frames of other libraries (the C and C++ runtimes, the sanitizer) are passed over, and so are
frames that LeakSanitizer names wrongly: once a library is unloaded, a file mapped later may take
its addresses (a font cache was seen there). A leak that meets none of the three is not the
application's: its own program stays loaded, so its frames are always named.

GLib's allocators (g_malloc, g_strdup, g_object_new and the like) hand their memory to whoever
called them: their frames, and the nameless frames of GLib's own inside them, are passed over
too, so that a string or an object that the application loses is the application's. What GLib
allocates for itself on the way (a type's class, a quark) meets a GLib function of another name
first, and stays GLib's: GLib's frames are passed over only when, from the allocation up to the
first frame of another library, every one of them that has a name is an allocator's, the
outermost one too (GLib names none of its own inner functions, and its own constructor's
allocation came as g_malloc under two nameless frames).

The stack must be whole for this. The fast unwinder, which follows frame pointers, ends at the
first frame of a library built without them: a g_strdup of the application's came as malloc and
g_malloc alone, as did GLib's own constructor's allocation, and such a cut stack names no owner
here. FULL_STACKS_OPTIONS unwind fully, through every library's unwind tables.

The sanitizer's own frames are told by their module: this reads GCC's builds, whose runtime is a
library of its own (libasan.so). A runtime linked into the program, as clang links its own, would
make every leak's first frame the program's."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# LeakSanitizer's options for the application: a leak report leaves its exit status as it was,
# every other error of the sanitizers still aborts, and every frame ends with its module's path
# ("<<null>>" for none), which the report otherwise leaves out where a library has line tables.
OPTIONS = "exitcode=0:abort_on_error=1:stack_trace_format='    #%n %p %F %L <%m>'"

# The same with the full unwinder on every allocation: whole stacks, whatever GLib allocated for
# the application. It costs: the application took 25 to 70 s instead of 1.5 s to show its window
# on a busy machine. And it needs Mesa's GL without a compiler (GALLIUM_DRIVER=softpipe,
# DRAW_USE_LLVM=0 in the environment): llvmpipe registers its compiled code's unwind tables with
# GCC 12's unwinder, which then allocates while it holds its lock, and unwinding that allocation
# takes the lock again: the application hung in its first GL frame.
FULL_STACKS_OPTIONS = OPTIONS + ":fast_unwind_on_malloc=0"
FULL_STACKS_ENVIRONMENT = {"LSAN_OPTIONS": FULL_STACKS_OPTIONS, "GALLIUM_DRIVER": "softpipe", "DRAW_USE_LLVM": "0"}

# GLib's libraries, and the functions of theirs that return new memory to their caller.
GLIB = ("libglib-2.0.so", "libgobject-2.0.so")
GLIB_ALLOCATORS = {
    "g_malloc", "g_malloc0", "g_malloc_n", "g_malloc0_n", "g_realloc", "g_realloc_n", "g_try_malloc",
    "g_try_malloc0", "g_try_malloc_n", "g_try_malloc0_n", "g_try_realloc", "g_try_realloc_n",
    "g_aligned_alloc", "g_aligned_alloc0", "g_slice_alloc", "g_slice_alloc0", "g_slice_copy",
    "g_memdup", "g_memdup2", "g_strdup", "g_strndup", "g_strnfill", "g_strdup_printf",
    "g_strdup_vprintf", "g_strconcat", "g_strjoin", "g_strjoinv", "g_strdupv", "g_strsplit",
    "g_build_filename", "g_build_path", "g_string_new", "g_string_new_len", "g_string_sized_new",
    "g_bytes_new", "g_bytes_new_take", "g_ptr_array_new", "g_ptr_array_sized_new", "g_array_new",
    "g_array_sized_new", "g_hash_table_new", "g_hash_table_new_full", "g_list_append",
    "g_list_prepend", "g_slist_append", "g_slist_prepend", "g_list_alloc", "g_slist_alloc",
    "g_object_new", "g_object_new_valist", "g_object_new_with_properties", "g_object_newv",
    "g_type_create_instance",
}


def _libraries():
    with open(f"{HERE}/leaking_libraries.txt") as listed:
        return [line.strip() for line in listed if line.strip() and not line.startswith("#")]


LIBRARIES = _libraries()


def _function(where):
    """The function a frame names ("    #3 0x7f06 in g_strdup (...)"), "" for none."""
    _, found, rest = where.partition(" in ")
    return rest.split(" ")[0] if found else ""


def _in_glib(module):
    return any(library in os.path.basename(module) for library in GLIB)


def _owner(frames, program_folder):
    frames = [frame.removesuffix(">").rpartition(" <")[::2] for frame in frames]  # (where, module)
    index = 0
    while index < len(frames):
        where, module = frames[index]
        if module in ("<null>", "") or "(<unknown module>)" in where:
            return "unloaded"
        if _in_glib(module):
            # The run of GLib's frames from here: an allocator's, and so its caller's, or GLib's.
            end = index
            while end < len(frames) and _in_glib(frames[end][1]) and "(<unknown module>)" not in frames[end][0]:
                end += 1
            names = [_function(where) for where, _ in frames[index:end]]
            named = [name for name in names if name]
            if names[0] in GLIB_ALLOCATORS and names[-1] in GLIB_ALLOCATORS and set(named) <= GLIB_ALLOCATORS:
                index = end
                continue
            return "library"
        if module.startswith(program_folder + "/"):
            if " /usr/include/" not in where:
                return "application"
        elif any(library in os.path.basename(module) for library in LIBRARIES):
            return "library"
        index += 1
    return None


def leaks_of_the_application(report, program_folder):
    """The leaks of the report (each as LeakSanitizer printed it) that are the application's,
    whose program lies in program_folder."""
    leaks, leak = [], None
    for line in report.splitlines():
        if line.startswith(("Direct leak of ", "Indirect leak of ")):
            leak = [line]
            leaks.append(leak)
        elif leak is not None and line.startswith("    #"):
            leak.append(line)
        else:
            leak = None
    return ["\n".join(leak) for leak in leaks if _owner(leak[1:], program_folder) == "application"]
