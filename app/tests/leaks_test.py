#!/usr/bin/env python3
"""leaks.py on leak reports as LeakSanitizer printed them at the application's exit, the cases
that a window test meets only now and then (a frame named after a file that was mapped where an
unloaded library had been) among them."""
import unittest

import leaks

PROGRAM = "/build/app-window-tests/bundle-x"
SANITIZER = ("    #0 0x7f01 in operator new[](unsigned long) ../../../../src/libsanitizer/asan/"
             "asan_new_delete.cpp:98 </lib/x86_64-linux-gnu/libasan.so.8>")
OURS = f"    #1 0x5501 in lose_memory ../../app/shell/application.cpp:47 <{PROGRAM}/bin/QELTerminal>"
TEMPLATE = (f"    #1 0x5502 in std::__new_allocator<char>::allocate(unsigned long, void const*) "
            f"/usr/include/c++/12/bits/new_allocator.h:137 <{PROGRAM}/bin/QELTerminal>")
GLIB = ("    #2 0x7f02 in g_closure_invoke (/lib/x86_64-linux-gnu/libgobject-2.0.so.0+0x163af) "
        "</lib/x86_64-linux-gnu/libgobject-2.0.so.0>")
JSC = ("    #1 0x7f03  (/lib/x86_64-linux-gnu/libjavascriptcoregtk-6.0.so.1+0x194fdf6) "
       "</lib/x86_64-linux-gnu/libjavascriptcoregtk-6.0.so.1>")
GONE = "    #1 0x7f04  (<unknown module>) <<null>>"
MISNAMED = ("    #1 0x7f05  (/var/cache/fontconfig/e13b-le64.cache-8+0x913d) "
            "</var/cache/fontconfig/e13b-le64.cache-8>")
LIBC = "    #3 0x7f06 in start_thread nptl/pthread_create.c:442 </lib/x86_64-linux-gnu/libc.so.6>"


def glib(function, library="libglib-2.0.so.0"):
    """A frame of GLib's, named by its function ("" for one that the library does not name)."""
    named = f"in {function} " if function else " "
    return f"    #1 0x7f10 {named}(/lib/x86_64-linux-gnu/{library}+0x5e739) </lib/x86_64-linux-gnu/{library}>"


STRDUP = [glib("g_malloc"), glib("g_strdup")]
# g_object_new as Debian's GLib shows it: its static helpers have no name.
OBJECT_NEW = [glib("g_malloc0"), glib("g_slice_alloc0"), glib("g_type_create_instance", "libgobject-2.0.so.0"),
              glib("", "libgobject-2.0.so.0"), glib("g_object_new_valist", "libgobject-2.0.so.0"),
              glib("g_object_new", "libgobject-2.0.so.0")]
LOADER = "    #4 0x7f12 in call_init elf/dl-init.c:74 </lib64/ld-linux-x86-64.so.2>"
GTK = ("    #1 0x7f11 in gtk_label_new (/lib/x86_64-linux-gnu/libgtk-4.so.1+0x2a1b3c) "
       "</lib/x86_64-linux-gnu/libgtk-4.so.1>")


def report(*stacks):
    leaks_text = "\n".join(f"Direct leak of {16 * (n + 1)} byte(s) in 1 object(s) allocated from:\n" +
                           "\n".join(stack) + "\n" for n, stack in enumerate(stacks))
    return f"==1==ERROR: LeakSanitizer: detected memory leaks\n\n{leaks_text}\nSUMMARY: AddressSanitizer: ...\n"


class Owner(unittest.TestCase):
    def test_who_made_each_leak(self):
        cases = [
            ("the application, under a library that called it", [SANITIZER, OURS, GLIB], True),
            ("a listed library, above the application", [SANITIZER, JSC, OURS], False),
            ("a template of the system's headers passes the leak to its caller", [SANITIZER, TEMPLATE, OURS], True),
            ("a template called by a listed library", [SANITIZER, TEMPLATE, JSC], False),
            ("an unloaded library, above the application", [SANITIZER, GONE, OURS], False),
            ("an unloaded library whose addresses a file took", [SANITIZER, MISNAMED, LIBC], False),
            ("the C library alone", [SANITIZER, LIBC], False),
            ("a string the application lost through GLib's allocator", [SANITIZER, *STRDUP, OURS, GLIB], True),
            ("an object the application made and lost", [SANITIZER, *OBJECT_NEW, OURS, GLIB], True),
            ("an object GTK made for the application", [SANITIZER, *OBJECT_NEW, GTK, OURS], False),
            ("GLib's own table, made at the application's first call",
             [SANITIZER, glib("g_malloc"), glib(""), glib("g_quark_from_static_string"), OURS], False),
            ("GLib's allocator called by GLib itself", [SANITIZER, *STRDUP, GLIB, OURS], False),
            ("a stack the fast unwinder ended inside GLib's allocator", [SANITIZER, *STRDUP], False),
            ("GLib's constructor, run as the library loads", [SANITIZER, glib("g_malloc"), glib(""), glib(""), LOADER], False),
        ]
        for name, stack, ours in cases:
            with self.subTest(name):
                found = leaks.leaks_of_the_application(report(stack), PROGRAM)
                self.assertEqual(len(found), 1 if ours else 0, found)

    def test_only_the_applications_leaks_of_a_report_are_kept_whole(self):
        text = report([SANITIZER, JSC], [SANITIZER, OURS, GLIB], [SANITIZER, GONE])
        self.assertEqual(leaks.leaks_of_the_application(text, PROGRAM),
                         ["Direct leak of 32 byte(s) in 1 object(s) allocated from:\n" + "\n".join([SANITIZER, OURS, GLIB])])


if __name__ == "__main__":
    unittest.main()
