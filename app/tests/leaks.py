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

The sanitizer's own frames are told by their module: this reads GCC's builds, whose runtime is a
library of its own (libasan.so). A runtime linked into the program, as clang links its own, would
make every leak's first frame the program's."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# LeakSanitizer's options for the application: a leak report leaves its exit status as it was,
# every other error of the sanitizers still aborts, and every frame ends with its module's path
# ("<<null>>" for none), which the report otherwise leaves out where a library has line tables.
OPTIONS = "exitcode=0:abort_on_error=1:stack_trace_format='    #%n %p %F %L <%m>'"


def _libraries():
    with open(f"{HERE}/leaking_libraries.txt") as listed:
        return [line.strip() for line in listed if line.strip() and not line.startswith("#")]


LIBRARIES = _libraries()


def _owner(frames, program_folder):
    for frame in frames:
        where, _, module = frame.removesuffix(">").rpartition(" <")
        if module in ("<null>", "") or "(<unknown module>)" in where:
            return "unloaded"
        if module.startswith(program_folder + "/"):
            if " /usr/include/" not in where:
                return "application"
        elif any(library in os.path.basename(module) for library in LIBRARIES):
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
