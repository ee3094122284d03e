// The pane's tab operations: making and dropping web views, showing the selected tab, the tab
// strip and the navigation buttons, and what the application and the controls call.
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "app/browser/destination.h"
#include "app/browser/pane/browser_pane.h"
#include "app/browser/pane/page.h"
#include "app/logic/browser_allowed.h"

namespace qel::app::browser {

// The new-tab page, loaded as HTML without a base address.
constexpr std::string_view NEW_TAB_PAGE =
    "<!doctype html><meta name='color-scheme' content='light dark'><title>New tab</title><main "
    "style='font:20px system-ui;padding:64px'><h1>Browse in QEL</h1><p>Search or enter a website above. Your "
    "terminal stays running.</p><p style='font-size:14px'>Separate browser profile \u00b7 WebKit \u00b7 No agent "
    "access granted by opening a page.</p></main>";
static_assert(NEW_TAB_PAGE.size() == 338);

namespace {

// Both GLib strings are heap copies that must be freed here, so the upper-case one is copied into
// the std::string first.
std::string new_tab_id() {
  char* uuid = g_uuid_string_random();
  char* upper = g_ascii_strup(uuid, -1);
  std::string id = upper;
  g_free(upper);
  g_free(uuid);
  return id;
}

// A modal question over the window that holds `anchor`: the first button keeps (also Escape and
// closing), the second runs `confirmed`.
void ask(GtkWidget* anchor, const char* message, const char* detail, const char* keep, const char* confirm,
         std::function<void()> confirmed) {
  GtkRoot* root = gtk_widget_get_root(anchor);
  // An anchor outside any window gives a dialog without a parent.
  GtkWidget* dialog = gtk_message_dialog_new(root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail);
  gtk_dialog_add_button(GTK_DIALOG(dialog), keep, 0);
  gtk_dialog_add_button(GTK_DIALOG(dialog), confirm, 1);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
                          // Copied out before the dialog is destroyed, because the signal
                          // connection owns the heap copy. Only response 1 runs it; Escape and
                          // closing send other, negative numbers and count as keeping.
                          const auto confirmed = *static_cast<std::function<void()>*>(data);
                          gtk_window_destroy(GTK_WINDOW(dialog));
                          if (response == 1) confirmed();
                        }),
                        new std::function<void()>(std::move(confirmed)),
                        +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                        GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

// Takes out the first child until none is left. The box drops only its own reference, so a web
// view that a page also holds survives and can be put back later.
void clear_box(GtkWidget* box) {
  while (GtkWidget* child = gtk_widget_get_first_child(box)) gtk_box_remove(GTK_BOX(box), child);
}

}  // namespace

// Null means that the id is unknown or that its tab has no page now; callers such as show_selected
// and reload depend on that answer.
WebKitWebView* BrowserPane::view_of(const std::string& id) const {
  const auto found = pages_.find(id);
  return found == pages_.end() ? nullptr : found->second->view;
}

// Searches by pointer, for signal handlers that are given only the view. The result is empty when
// no page owns the view.
std::string BrowserPane::id_of(WebKitWebView* view) const {
  for (const auto& [id, page] : pages_)
    if (page->view == view) return id;
  return {};
}

// A web view of the pane's own profile and web processes, with settings and a content manager
// of its own that carries the filter: the workspace's message handler is never there.
WebKitWebView* BrowserPane::make_page(const std::string& id, const Opening& opening) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_fullscreen(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // A page reaches the network only through the guard, and WebRTC's UDP would go around it:
  // off, with the media streams it would carry, whatever the engine's defaults are.
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (rules_) webkit_user_content_manager_add_filter(content, rules_);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "network-session", session_,
                                            "user-content-manager", content, "settings", settings, nullptr));
  // The view holds its own references to both objects, so the ones taken at creation are given
  // back.
  g_object_unref(settings);
  g_object_unref(content);
  // A new widget's reference is floating. Sinking it keeps the view alive while it is outside
  // content_, as when clear_box removes it on a tab switch.
  g_object_ref_sink(view);
  gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
  gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
#ifdef QEL_APP_TEST_HOOKS
  // Before the pane's own handlers, which may start the next load.
  record_loads(view);
#endif

  // Passing the pane as handler data matters beyond the call itself: drop_page finds the handlers
  // to disconnect by that pointer.
  g_signal_connect(view, "notify::uri", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, BrowserPane* self) {
                     self->uri_changed(view);
                   }), this);
  g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, BrowserPane* self) {
                     self->title_changed(view);
                   }), this);
  g_signal_connect_swapped(view, "notify::is-loading", G_CALLBACK(+[](BrowserPane* self) { self->update_navigation(); }), this);
  // The back-forward list is an object of its own, so drop_page has to disconnect from it
  // separately from the view.
  g_signal_connect_swapped(webkit_web_view_get_back_forward_list(view), "changed",
                           G_CALLBACK(+[](BrowserPane* self) { self->update_navigation(); }), this);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  BrowserPane* self) -> gboolean { return self->decide(view, decision, type); }),
                   this);
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, BrowserPane* self) -> GtkWidget* {
                     // A page's new window opens as a tab only for a click on a public link.
                     if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
                       const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       if (uri && browser_allowed(uri)) {
                         const std::string target = uri;
                         // The new tab is still loading its own HTML when open runs, so
                         // load_address parks the target in waiting_url and first_load_ended
                         // starts it afterwards.
                         self->new_tab();
                         self->open(target);
                       }
                     }
                     // Null tells WebKit that no view was made for the request, so the opening
                     // page gets no window to control.
                     return nullptr;
                   }), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, BrowserPane* self) {
                     self->load_changed(view, event);
                   }), this);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gchar*, GError* error, BrowserPane* self) -> gboolean {
                     self->load_failed(view, event, error);
                     // FALSE leaves the failure to WebKit's default handling as well.
                     return FALSE;
                   }), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView* view, WebKitScriptDialog* dialog, BrowserPane* self) -> gboolean {
                     return self->script_dialog(view, dialog);
                   }), this);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(+[](WebKitWebView* view, WebKitFileChooserRequest* request, BrowserPane* self) -> gboolean {
                     return self->file_chooser(view, request);
                   }), this);
  // Camera, microphone, location, notifications, pointer lock and every other permission: denied
  // without asking (WebKit itself would allow some of them).
  g_signal_connect(view, "permission-request", G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request) -> gboolean {
                     // This handler has no pane as data, so drop_page does not disconnect it and
                     // it keeps denying for as long as the view lives.
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, BrowserPane* self) {
                     self->page_stopped(view);
                   }), this);
  auto page = std::make_unique<Page>();
  page->view = view;
  // The serial differs for each view made, even when a tab's page is dropped and made again under
  // the same id; reload relies on this.
  page->serial = ++last_view_serial_;
  // Stored before any load starts, because load handlers such as record_loads find the page by
  // searching pages_ for the view.
  Page& built = *(pages_[id] = std::move(page));
  if (opening.new_tab_page) {
    // The HTML counts as the first load, so an address that arrives before it ends has to wait.
    // With neither option set, the state stays not_started and the view stays empty.
    built.first_load = Page::FirstLoad::running;
    webkit_web_view_load_html(view, std::string(NEW_TAB_PAGE).c_str(), nullptr);
  } else if (opening.address) {
    load_address(built, *opening.address);
  }
  return view;
}

void BrowserPane::load_address(Page& page, const std::string& url) {
  // Keeps a second load from starting while the first one runs. Only the latest address waits: if
  // A and then B arrive during the first load, B replaces A and A is never loaded. Once the first
  // load has ended, each address goes straight to WebKit.
  switch (page.first_load) {
    case Page::FirstLoad::running:
      page.waiting_url = url;
      return;
    case Page::FirstLoad::not_started:
      page.first_load = Page::FirstLoad::running;
      break;
    case Page::FirstLoad::ended:
      break;
  }
  webkit_web_view_load_uri(page.view, url.c_str());
}

bool BrowserPane::first_load_ended(Page& page) {
  // Later loads end here too and must change nothing, so only the running state passes.
  if (page.first_load != Page::FirstLoad::running) return false;
  // The state has to change before load_address is called; while it was still running, the address
  // would just be parked again. The result is true only if a waiting address was started, which
  // tells the caller that another load follows.
  page.first_load = Page::FirstLoad::ended;
  auto url = std::exchange(page.waiting_url, std::nullopt);
  if (url) load_address(page, *url);
  return url.has_value();
}

void BrowserPane::drop_page(const std::string& id) {
  const auto found = pages_.find(id);
  if (found == pages_.end()) return;
  WebKitWebView* view = found->second->view;
  webkit_web_view_stop_loading(view);
  // Handlers are disconnected before the page is erased, so none can call the pane for a view that
  // pages_ no longer knows.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(view), this);
  g_signal_handlers_disconnect_by_data(view, this);
  pages_.erase(found);
}

void BrowserPane::new_tab() {
  // Without the filter rules, or with a full list, nothing is made and the selection stays as it
  // was; open therefore checks for a tab again after calling this.
  if (!rules_ || !list_.has_room()) {
    set_status(STATUS_NO_TAB);
    return;
  }
  const std::string id = new_tab_id();
  // Made ahead of show_selected, which gives a tab without a view a page from its saved address,
  // not the new-tab HTML.
  make_page(id, {.new_tab_page = true, .address = std::nullopt});
  list_.add(id, now());
  show_selected();
  run_saver(false);
}

void BrowserPane::show_address(const std::string& text) {
  // Setting the text emits the entry's change signal at once. The flag is up just for that moment,
  // so that this change can be told from typing.
  showing_address_ = true;
  gtk_editable_set_text(GTK_EDITABLE(address_), text.c_str());
  showing_address_ = false;
  address_typed_ = false;
}

void BrowserPane::show_selected(bool keep_typed_address) {
  Tab* tab = list_.selected();
  if (!tab) return;
  WebKitWebView* view = view_of(tab->id);
  // A tab without a view is woken here: its page is built again from the saved address, and the
  // old page title is cleared until the new page reports one.
  if (!view) {
    tab->awake = true;
    tab->page_title.reset();
    view = make_page(tab->id, {.address = tab->url});
  }
  clear_box(content_);
  gtk_box_append(GTK_BOX(content_), GTK_WIDGET(view));
  update_tabs();
  const char* uri = webkit_web_view_get_uri(view);
  // HTML loaded without a base address reports about:blank, which is not worth showing. The tab's
  // saved address is used then, or an empty text if it has none.
  std::string text = uri && *uri && std::string_view(uri) != "about:blank" ? uri : tab->url.value_or("");
  // Typed text survives only if the caller asks for it and the user has really typed since the
  // last show_address.
  if (!keep_typed_address || !address_typed_) show_address(text);
  // Raised again because update_tabs has just lowered it; setting the check button can emit a
  // signal as well.
  updating_strip_ = true;
  gtk_check_button_set_active(GTK_CHECK_BUTTON(keep_), tab->keep_awake);
  updating_strip_ = false;
}

void BrowserPane::update_tabs() {
  // The strip is rebuilt from nothing each time, and activating a segment emits "toggled". The
  // flag keeps that from being taken for a click, which would select a tab and rebuild the strip
  // again without end.
  updating_strip_ = true;
  clear_box(strip_);
  GtkWidget* first = nullptr;
  const auto& tabs = list_.tabs();
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    GtkWidget* segment = gtk_toggle_button_new_with_label(TabList::strip_label(tabs[i]).c_str());
    gtk_widget_set_size_request(segment, 150, 24);
    // Joining every segment to the first one's group makes them exclude each other, like radio
    // buttons.
    if (first) gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(segment), GTK_TOGGLE_BUTTON(first));
    else first = segment;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(segment), i == list_.selected_index());
    // The index stays right only because the strip is rebuilt when the list changes. Index 0 is
    // stored as a null pointer and reads back as 0.
    g_object_set_data(G_OBJECT(segment), "qel-index", GSIZE_TO_POINTER(i));
    g_signal_connect(segment, "toggled", G_CALLBACK(+[](GtkToggleButton* segment, BrowserPane* self) {
                       // One click toggles two segments, the one left and the one chosen; only the
                       // one now active may select.
                       if (self->updating_strip_ || !gtk_toggle_button_get_active(segment)) return;
                       self->select_strip_index(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(segment), "qel-index")));
                     }), this);
    gtk_box_append(GTK_BOX(strip_), segment);
  }
  // 150 pixels a tab, and never less than one tab's width: three tabs give 450, none gives 150.
  gtk_widget_set_size_request(strip_, std::max<int>(150, 150 * static_cast<int>(tabs.size())), 24);
  updating_strip_ = false;
  // Rebuilding the strip also saves the session, so callers that end in update_tabs need no save
  // of their own.
  save_session();
  update_navigation();
  if (changed) changed();
}

void BrowserPane::update_navigation() {
  Tab* tab = list_.selected();
  WebKitWebView* view = tab ? view_of(tab->id) : nullptr;
  // With no tab, or one without a page, there is nothing to navigate and all three buttons go
  // grey.
  if (!view) {
    for (GtkWidget* widget : {back_button_, forward_button_, reload_button_}) gtk_widget_set_sensitive(widget, FALSE);
    return;
  }
  gtk_widget_set_sensitive(back_button_, webkit_web_view_can_go_back(view));
  gtk_widget_set_sensitive(forward_button_, webkit_web_view_can_go_forward(view));
  gtk_widget_set_sensitive(reload_button_, TRUE);
  // The button follows reload, which stops a running load instead of reloading.
  gtk_button_set_label(GTK_BUTTON(reload_button_), webkit_web_view_is_loading(view) ? "Stop" : "\u21bb");
}

void BrowserPane::select(const std::string& id) {
  if (list_.select(id, now())) show_selected();
}

void BrowserPane::select_strip_index(std::size_t index) {
  if (!list_.select_index(index, now())) return;
  show_selected();
  run_saver(false);
}

void BrowserPane::close(const std::string& id) {
  if (!list_.find(id)) return;
  // The page goes first, while the id is still good. The id may be the tab's own string, as when
  // test_command passes tab->id, so it must not be read after list_.close.
  drop_page(id);
  list_.close(id);
  if (list_.selected()) {
    show_selected();
  } else {
    // show_selected does nothing without a tab, so the last page is taken off the screen and the
    // strip refreshed here.
    clear_box(content_);
    update_tabs();
  }
}

void BrowserPane::ask_close_tab() {
  Tab* tab = list_.selected();
  if (!tab) return;
  // The id is copied because the tab may be gone, or another selected, before the answer comes.
  // The tab asked about is the one closed, and close ignores an id that no longer exists.
  ask(root_, "Close this browser tab?", "Unsaved work on this page may be lost.", "Keep tab", "Close tab",
      [this, id = tab->id] { close(id); });
}

void BrowserPane::open(const std::string& url) {
  if (!rules_ || !browser_allowed(url)) {
    set_status(STATUS_NOT_PUBLIC);
    return;
  }
  if (!list_.selected()) new_tab();
  Tab* tab = list_.selected();
  // Still null if new_tab refused for lack of room.
  if (!tab) return;
  // Recorded and saved before loading, so a tab without a page keeps the address for show_selected
  // to load later.
  tab->url = url;
  tab->dialogs = {};
  save_session();
  if (const auto page = pages_.find(tab->id); page != pages_.end()) load_address(*page->second, url);
  show_address(url);
}

void BrowserPane::go() {
  const auto target = destination(gtk_editable_get_text(GTK_EDITABLE(address_)),
                                  engine_from_name(defaults_.string(std::string(SEARCH_ENGINE_KEY))));
  // No destination could be made of the text; it stays in the entry for the user to correct.
  if (!target) {
    set_status(STATUS_UNSUPPORTED);
    return;
  }
  open(*target);
}

// Reloading throws the page away: a page with unsaved input, or one that does not answer the
// draft guard, asks first.
void BrowserPane::reload() {
  Tab* tab = list_.selected();
  WebKitWebView* view = tab ? view_of(tab->id) : nullptr;
  if (!view) return;
  if (webkit_web_view_is_loading(view)) {
    // Cleared before the stop: ending the first load makes first_load_ended start a waiting
    // address, and pressing Stop would then begin a new load.
    pages_.at(tab->id)->waiting_url.reset();
    webkit_web_view_stop_loading(view);
    return;
  }
  // The answers come later, so this holds copies of the id and serial, not pointers. If the page
  // had serial 4 and the tab was given a new one with serial 7 meanwhile, the result is null and
  // the new page is left alone. Selecting another tab also gives null.
  const auto still_selected = [this, id = tab->id, serial = pages_.at(tab->id)->serial]() -> WebKitWebView* {
    Tab* selected = list_.selected();
    const auto page = pages_.find(id);
    if (!selected || selected->id != id || page == pages_.end() || page->second->serial != serial) return nullptr;
    return page->second->view;
  };
  ask_draft_guard(view, [this, still_selected](bool may_discard) {
    WebKitWebView* view = still_selected();
    if (!view) return;
    if (may_discard) {
      webkit_web_view_reload(view);
      return;
    }
    // The question stays open for any length of time, so the page is checked once more when it is
    // answered.
    ask(root_, "Reload this page?", "Unsaved page work may be lost.", "Keep page", "Reload", [still_selected] {
      if (WebKitWebView* view = still_selected()) webkit_web_view_reload(view);
    });
  });
}

}  // namespace qel::app::browser
