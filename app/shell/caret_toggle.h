#pragma once
// F7 is a key like any other in our windows: a terminal program reads it, a web page gets it.

namespace qel::app {

// GtkTextView binds F7 to toggling its cursor ("toggle-cursor-visible"). Every WebKitWebView
// keeps a GtkTextView as a child it never draws, and hands it each key to learn the key's
// editing commands; F7 toggled that view's cursor while its blink was running, and GTK 4.8
// then aborts the process in the blink's check that the cursor is visible. Text views inside
// a web view no longer toggle; every other one still does. Call once GTK has started, before
// the first web view is made.
void keep_f7_from_web_view_text_views();

}  // namespace qel::app
