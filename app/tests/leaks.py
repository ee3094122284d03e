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
its addresses (a font cache was seen there, and the compiled content rules that the application keeps
in its home, beside its program's folders: only its bin/ and lib/ hold the program). A leak that meets none of the three is not the
application's: its own program stays loaded, so its frames are always named.

A library's frames above the application's are passed over too where the library made the
memory for the application. From the allocation outwards, every named frame of the listed
libraries up to the application's must be one that hands new memory to its caller (handed_out.py
reads which do from the libraries' own annotations: g_strdup_printf, g_variant_new,
g_file_new_for_path, gtk_label_new, a WebKit object's constructor, GLib's allocators under them);
and every nameless frame must be an inner function of the named frame next outwards, in that
frame's own library, or, where the application's frame comes next, of the function that the
application called, which jumped to it as its last act: a call made so leaves no frame
(g_file_new_for_path came as g_object_new under one nameless frame of GIO's). So a string or an
object that the application loses is the application's, however deep in a library it was
allocated. What a library allocates for itself on the way meets another kind of frame first and
stays the library's: a function that hands out no memory (a quark, a type's class), or, where a
library's object is made, that library's own nameless code between named frames of another
library (an object's init function, which GObject calls; WebKit's allocator under a web view's
constructor).

The stack must be whole for this. The fast unwinder, which follows frame pointers, ends at the
first frame of a library built without them: a g_strdup of the application's came as malloc and
g_malloc alone, as did GLib's own constructor's allocation, and such a cut stack names no owner
here. FULL_STACKS_OPTIONS unwind fully, through every library's unwind tables.

The sanitizer's own frames are told by their module: this reads GCC's builds, whose runtime is a
library of its own (libasan.so). A runtime linked into the program, as clang links its own, would
make every leak's first frame the program's."""
import os

import handed_out

HERE = os.path.dirname(os.path.abspath(__file__))

# LeakSanitizer's options for the application: a leak report leaves its exit status as it was,
# every other error of the sanitizers still aborts, and every frame ends with its module's path
# ("<<null>>" for none), which the report otherwise leaves out where a library has line tables.
OPTIONS = "exitcode=0:abort_on_error=1:stack_trace_format='    #%n %p %F %L <%m>'"

# The same with the full unwinder on every allocation: whole stacks, whatever a library allocated
# for the application. It costs: the application took 25 to 70 s instead of 1.5 s to show its window
# on a busy machine. And it needs Mesa's GL without a compiler (GALLIUM_DRIVER=softpipe,
# DRAW_USE_LLVM=0 in the environment): llvmpipe registers its compiled code's unwind tables with
# GCC 12's unwinder, which then allocates while it holds its lock, and unwinding that allocation
# takes the lock again: the application hung in its first GL frame.
# GLib's slice allocator takes small blocks (a GFile, a GVariant) from pages of its own, where the
# sanitizer sees the page and not the block: G_SLICE=always-malloc gives each its own allocation, as
# GLib does by itself since 2.76.
FULL_STACKS_OPTIONS = OPTIONS + ":fast_unwind_on_malloc=0"
FULL_STACKS_ENVIRONMENT = {"LSAN_OPTIONS": FULL_STACKS_OPTIONS, "GALLIUM_DRIVER": "softpipe", "DRAW_USE_LLVM": "0",
                           "G_SLICE": "always-malloc"}
# How long the application may take to show its window with them, on a busy machine (over 90 s
# where two such applications started beside two busy loops).
FULL_STACKS_WINDOW_SECONDS = 300
# How long it may take to end once asked, likewise: it frees all it holds, each free unwound, and the
# leak check at its exit names every frame (over 20 s for the end-to-end test beside a busy suite).
FULL_STACKS_EXIT_SECONDS = 180


def _libraries():
    with open(f"{HERE}/leaking_libraries.txt") as listed:
        return [line.strip() for line in listed if line.strip() and not line.startswith("#")]


LIBRARIES = _libraries()


def _function(where):
    """The function a frame names ("    #3 0x7f06 in g_strdup (...)"), "" for none."""
    _, found, rest = where.partition(" in ")
    return rest.split(" ")[0] if found else ""


def _listed(module):
    return any(library in os.path.basename(module) for library in LIBRARIES)


def _owner(frames, program_folder):
    frames = [frame.removesuffix(">").rpartition(" <")[::2] for frame in frames]  # (where, module)
    nameless = set()  # the libraries of the nameless frames since the last named one
    handed = False  # whether a named frame that hands out memory has been met
    for where, module in frames:
        if module in ("<null>", "") or "(<unknown module>)" in where:
            return "unloaded"
        if module.startswith((program_folder + "/bin/", program_folder + "/lib/")):
            if " /usr/include/" not in where:
                return "application" if not nameless or (handed and len(nameless) == 1) else "library"
        elif _listed(module):
            function = _function(where)
            if not function:
                nameless.add(module)
            elif function in handed_out.functions() and nameless <= {module}:
                nameless, handed = set(), True
            else:
                return "library"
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
