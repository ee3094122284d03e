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
HOME_FILE = (f"    #1 0x7f07  ({PROGRAM}/home/.cache/qel-terminal/content-filters/ContentRuleList-v1+0x114d) "
             f"<{PROGRAM}/home/.cache/qel-terminal/content-filters/ContentRuleList-v1>")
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


def library(function, name):
    """A frame of another listed library's, named by its function ("" for one that it does not name)."""
    named = f"in {function} " if function else " "
    return f"    #1 0x7f11 {named}(/lib/x86_64-linux-gnu/{name}+0x2a1b3c) </lib/x86_64-linux-gnu/{name}>"


def x11(function):
    return library(function, "libX11.so.6")


def gobject(function):
    return glib(function, "libgobject-2.0.so.0")


def gio(function):
    return glib(function, "libgio-2.0.so.0")


GTK = library("gtk_label_new", "libgtk-4.so.1")
# g_strdup_printf's string, which the C library allocates (and reallocates) under g_vasprintf.
FORMATTED = ["    #0 0x7f00 in __interceptor_realloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:85 "
             "</lib/x86_64-linux-gnu/libasan.so.8>",
             "    #1 0x7f07 in __vasprintf_internal libio/vasprintf.c:79 </lib/x86_64-linux-gnu/libc.so.6>",
             glib("g_vasprintf"), glib("g_strdup_vprintf"), glib("g_strdup_printf")]
# A GFile, which GIO makes through nameless inner functions of its own, and as the window tests'
# reports show it: g_file_new_for_path and g_vfs_get_file_for_path end in a jump to their inner
# function, which leaves no frame of theirs.
GFILE = [*OBJECT_NEW, gio(""), gio(""), gio("g_vfs_get_file_for_path"), gio("g_file_new_for_path")]
GFILE_JUMPED = [glib("g_malloc"), glib("g_slice_alloc"), glib("g_slice_alloc0"), gobject("g_type_create_instance"),
                gobject(""), gobject("g_object_new_with_properties"), gobject("g_object_new"), gio("")]
# WebKit's allocator, under a web view's constructor (as the window tests' reports show it).
WEB_VIEW_INNARDS = [SANITIZER, library("", "libjavascriptcoregtk-6.0.so.1"),
                    *[library("", "libwebkitgtk-6.0.so.4")] * 5, gobject(""), gobject("g_object_new_valist"),
                    gobject("g_object_new"), library("webkit_web_view_new", "libwebkitgtk-6.0.so.4")]
# What a widget's init function, which GObject calls, keeps for itself.
WIDGET_INNARDS = [*STRDUP, library("", "libgtk-4.so.1"), gobject("g_type_create_instance"), gobject(""),
                  gobject("g_object_new_valist"), gobject("g_object_new"), GTK]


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
            ("an unloaded library whose addresses a file of the application's home took",
             [SANITIZER, HOME_FILE, LIBC], False),
            ("the C library alone", [SANITIZER, LIBC], False),
            ("a string the application lost through GLib's allocator", [SANITIZER, *STRDUP, OURS, GLIB], True),
            ("an object the application made and lost", [SANITIZER, *OBJECT_NEW, OURS, GLIB], True),
            ("a widget GTK made for the application", [SANITIZER, *OBJECT_NEW, GTK, OURS], True),
            ("a string the C library formatted for GLib's caller", [*FORMATTED, OURS, GLIB], True),
            ("an object GIO made through its inner functions", [SANITIZER, *GFILE, OURS], True),
            ("a string that a getter hands out", [SANITIZER, *STRDUP, gio(""), gio("g_file_get_path"), OURS], True),
            ("a variant", [SANITIZER, glib("g_malloc"), glib("g_slice_alloc"), glib(""), glib("g_variant_new_string"),
                           OURS], True),
            ("WebKit's own memory, made as it makes a web view", [*WEB_VIEW_INNARDS, OURS], False),
            ("a widget's init function's own memory", [SANITIZER, *WIDGET_INNARDS, OURS], False),
            ("an object GIO made, reached by jumps", [SANITIZER, *GFILE_JUMPED, OURS], True),
            ("nameless code of two libraries met last", [SANITIZER, *STRDUP, gio(""), glib(""), OURS], False),
            ("a library's nameless code that allocated by itself", [SANITIZER, gio(""), OURS], False),
            ("a string that a function handing out nothing keeps",
             [SANITIZER, *STRDUP, library("gtk_label_set_text", "libgtk-4.so.1"), OURS], False),
            ("GLib's own table, made at the application's first call",
             [SANITIZER, glib("g_malloc"), glib(""), glib("g_quark_from_static_string"), OURS], False),
            ("GLib's allocator called by GLib itself", [SANITIZER, *STRDUP, GLIB, OURS], False),
            ("a stack the fast unwinder ended inside GLib's allocator", [SANITIZER, *STRDUP], False),
            ("GLib's constructor, run as the library loads", [SANITIZER, glib("g_malloc"), glib(""), glib(""), LOADER], False),
            ("size hints Xlib made for the application", [SANITIZER, x11("XAllocSizeHints"), OURS], True),
            ("a window property Xlib read for the application", [SANITIZER, x11("XGetWindowProperty"), OURS], True),
            ("Xlib's own buffer, grown as it reads the property",
             [SANITIZER, x11("_XReply"), x11("XGetWindowProperty"), OURS], False),
            ("a cairo context GTK made for itself",
             [SANITIZER, library("", "libcairo.so.2"), library("cairo_create", "libcairo.so.2"),
              library("gtk_widget_snapshot", "libgtk-4.so.1"), OURS], False),
            ("a cairo context the application made",
             [SANITIZER, library("", "libcairo.so.2"), library("cairo_create", "libcairo.so.2"), OURS], True),
            ("a font pattern the application made", [SANITIZER, library("FcPatternCreate", "libfontconfig.so.1"), OURS],
             True),
            ("a HarfBuzz buffer the application made", [SANITIZER, library("hb_buffer_create", "libharfbuzz.so.0"), OURS],
             True),
            ("an xkbcommon context the application made", [SANITIZER, library("xkb_context_new", "libxkbcommon.so.0"), OURS],
             True),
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
