#pragma once
// An accepted download as the pane holds it until its one report: the platform's download,
// the window its save panel goes on, and where it was saved from and to.

#include <webkit/webkit.h>

#include <optional>
#include <string>

#include "app/browser/downloads.h"
#include "app/browser/pane/browser_pane.h"

namespace qel::app::browser {

struct BrowserPane::Download {
  WebKitDownload* download = nullptr;  // referenced
  GtkWindow* window = nullptr;         // weak: the save panel's parent
  unsigned serial = 0;                 // how the save panel finds this download again
  std::optional<std::string> destination, source;
  DownloadReport report;

  Download(WebKitDownload* download, GtkWindow* window, unsigned serial)
      : download(WEBKIT_DOWNLOAD(g_object_ref(download))), window(window), serial(serial) {
    if (window) g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&this->window));
  }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  ~Download() {
    if (window) g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    g_object_unref(download);
  }
};

}  // namespace qel::app::browser
