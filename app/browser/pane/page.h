#pragma once
// A tab's web view as the pane holds it: one reference, and the timer that stops a
// provisional load after 60 s.

#include <webkit/webkit.h>

#include "app/browser/pane/browser_pane.h"

namespace qel::app::browser {

struct BrowserPane::Page {
  WebKitWebView* view = nullptr;
  guint load_timer = 0;

  Page() = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  ~Page() {
    if (load_timer) g_source_remove(load_timer);
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view))) gtk_box_remove(GTK_BOX(parent), GTK_WIDGET(view));
    g_object_unref(view);
  }
};

}  // namespace qel::app::browser
