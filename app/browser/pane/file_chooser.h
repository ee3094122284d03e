#pragma once
// The person chooses files for a page's upload field, in a modal chooser over the page's window.

#include <webkit/webkit.h>

#include <string>

namespace qel::app::browser {

// True while a chooser of `choose_files` is open over the window.
bool chooser_open(GtkWindow* window);

// Shows the chooser; the request gets the chosen local files, or is cancelled.
void choose_files(GtkWindow* window, WebKitFileChooserRequest* request, const std::string& title);

}  // namespace qel::app::browser
