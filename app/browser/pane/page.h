#pragma once
// A tab's web view as the pane holds it: one reference, a number no other view of the pane
// had, and the timer that stops a provisional load after 60 s.

#include <webkit/webkit.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/browser/pane/browser_pane.h"

namespace qel::app::browser {

struct BrowserPane::Page {
  WebKitWebView* view = nullptr;
  std::uint64_t serial = 0;
  guint load_timer = 0;
  // The current load failed or was stopped: WebKit still reports it finished afterwards.
  bool load_failed = false;
  // The view's first load, whatever it is (the new-tab page, a woken tab's address, the first
  // address opened in an empty view), has not ended yet. An address opened meanwhile waits for
  // it: a view whose first load is replaced before it ends may never report the second one
  // ended, and then neither Stop nor the timer ends it. The first load ends when WebKit reports
  // it finished (also after a failure, or a stop by the person or by the time-out) or when the
  // view's web process ends; only the person's Stop drops the waiting address with it.
  enum class FirstLoad { not_started, running, ended };
  FirstLoad first_load = FirstLoad::not_started;
  std::optional<std::string> waiting_url;
#ifdef QEL_APP_TEST_HOOKS
  // What the view reported of its loads, in order ("started <address>", "committed ...",
  // "failed ...", "finished ...").
  std::vector<std::string> loads;
#endif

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
