// What the pane does with its web views' events: recorded addresses and titles, the public-web
// decisions on navigations, responses and new windows, and the ends of page loads.
#include "app/browser/pane/browser_pane.h"
#include "app/browser/pane/page.h"
#include "app/browser/pane/guard_response.h"
#include "app/logic/browser_allowed.h"

#include <optional>

namespace qel::app::browser {

void BrowserPane::uri_changed(WebKitWebView* view) {
  Tab* tab = list_.find(id_of(view));
  const char* uri = webkit_web_view_get_uri(view);
  if (tab && uri && list_.record_url(*tab, uri)) save_session();
}

void BrowserPane::title_changed(WebKitWebView* view) {
  Tab* tab = list_.find(id_of(view));
  if (!tab) return;
  const char* title = webkit_web_view_get_title(view);
  tab->page_title = title ? std::optional<std::string>(title) : std::nullopt;
  list_.record_title(*tab, tab->page_title);
  update_tabs();
}

bool BrowserPane::decide(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    const char* uri = webkit_uri_response_get_uri(response);
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!uri || (std::string_view(uri) != "about:blank" && !browser_allowed(uri))) {
      webkit_policy_decision_ignore(decision);
    } else if (const auto answer = guard_answer_of(uri, response); answer != GuardAnswer::none) {
      // The guard answered in the destination's place: a failed load, never a page or a download.
      webkit_policy_decision_ignore(decision);
      Tab* selected = list_.selected();
      if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision) && selected &&
          view_of(selected->id) == view)
        set_status(answer == GuardAnswer::refused ? STATUS_NOT_PUBLIC : STATUS_LOAD_FAILED);
    } else if (!webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
      webkit_policy_decision_download(decision);
    } else {
      webkit_policy_decision_use(decision);
    }
    return true;
  }
  // Navigations of any frame, and new-window requests (those open as tabs through "create").
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool blank = uri && std::string_view(uri) == "about:blank";
  if (!uri || (!blank && (!rules_ || !browser_allowed(uri)))) webkit_policy_decision_ignore(decision);
  else webkit_policy_decision_use(decision);
  return true;
}

void BrowserPane::load_changed(WebKitWebView* view, WebKitLoadEvent event) {
  const std::string id = id_of(view);
  const auto page = pages_.find(id);
  if (page == pages_.end()) return;
  if (page->second->load_timer) {
    g_source_remove(page->second->load_timer);
    page->second->load_timer = 0;
  }
  if (event == WEBKIT_LOAD_STARTED) {
    page->second->load_failed = false;
    struct Watch {
      BrowserPane* pane;
      WebKitWebView* view;
    };
    page->second->load_timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, load_time_out_seconds_,
        +[](gpointer data) -> gboolean {
          auto* watch = static_cast<Watch*>(data);
          const auto page = watch->pane->pages_.find(watch->pane->id_of(watch->view));
          if (page != watch->pane->pages_.end()) page->second->load_timer = 0;
          watch->pane->load_timed_out(watch->view);
          return G_SOURCE_REMOVE;
        },
        new Watch{this, view}, +[](gpointer data) { delete static_cast<Watch*>(data); });
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    save_session();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    if (first_load_ended(*page->second)) return;
    // A failed or stopped load ends here too; it did not finish, and its status stays.
    if (page->second->load_failed) return;
    Tab* selected = list_.selected();
    if (selected && selected->id == id) {
      show_selected(true);
      set_status(STATUS_READY);
    } else {
      update_tabs();
    }
  }
}

void BrowserPane::load_failed(WebKitWebView* view, WebKitLoadEvent event, const GError* error) {
  if (const auto page = pages_.find(id_of(view)); page != pages_.end()) page->second->load_failed = true;
  // A load that the pane or the user stopped, or a navigation the pane refused, is no failure
  // of the page.
  if (event != WEBKIT_LOAD_STARTED || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return;
  Tab* selected = list_.selected();
  if (selected && view_of(selected->id) == view) set_status(STATUS_LOAD_FAILED);
}

// A time-out ends the load as a failure does: the status says so, and when it was the view's
// first load, the address that waited for it loads once the stopped load reports its end.
void BrowserPane::load_timed_out(WebKitWebView* view) {
  if (!webkit_web_view_is_loading(view)) return;
  Tab* selected = list_.selected();
  if (selected && view_of(selected->id) == view) set_status(STATUS_LOAD_FAILED);
  webkit_web_view_stop_loading(view);
}

// The view's web process ended: whatever it was loading ended with it, without a report of
// its own.
void BrowserPane::page_stopped(WebKitWebView* view) {
  Tab* selected = list_.selected();
  if (selected && view_of(selected->id) == view) set_status(STATUS_PAGE_STOPPED);
  const auto page = pages_.find(id_of(view));
  if (page == pages_.end()) return;
  if (page->second->load_timer) {
    g_source_remove(page->second->load_timer);
    page->second->load_timer = 0;
  }
  first_load_ended(*page->second);
}

}  // namespace qel::app::browser
