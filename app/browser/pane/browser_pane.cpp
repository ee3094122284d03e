/*
 * Builds the browser pane, puts its protection in place and moves it between the workspace and a
 * window of its own. build makes the session store and writer, then the widgets, then starts the
 * guard and the content filter. The filter arrives later on the main loop, and protection_ready
 * then restores the stored tabs or opens a first one; if either step fails, only a status text
 * follows. The pane owns a reference to its root widget, which lets toggle_detach and dock carry
 * the same widgets, pages included, from one parent to another.
 */
#include "app/browser/pane/browser_pane.h"
#include "app/browser/pane/download.h"
#include "app/browser/pane/page.h"
#include "app/browser/pane/pane_look.h"
#include "app/browser/pane/saver_host.h"
#include "app/browser/network_guard.h"

#include <cstdlib>

#include "app/browser/content_rules.h"
#include "app/browser/destination.h"
#include "app/logic/browser_allowed.h"
#include "app/shell/first_frame.h"
#include "app/shell/window_frame.h"

namespace qel::app::browser {
namespace {

// Only an absolute path in the variable counts; an unset, empty or relative one gives way to the
// fallback under the home directory. With HOME=/home/a and XDG_CACHE_HOME=cache the cache folder
// is /home/a/.cache.
std::filesystem::path xdg_folder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : g_get_home_dir()) / fallback;
}

// Between the pane's edges and its controls.
constexpr int CONTROLS_MARGIN = 8;

// The visible title is often a bare symbol, so the label doubles as accessible name and tooltip.
// The swapped connection passes `self` as the handler's first argument, which is why the handlers
// below take just a BrowserPane*.
GtkWidget* button(const char* title, const char* label, GCallback action, gpointer self) {
  GtkWidget* widget = gtk_button_new_with_label(title);
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, label, -1);
  gtk_widget_set_tooltip_text(widget, label);
  g_signal_connect_swapped(widget, "clicked", action, self);
  return widget;
}

}  // namespace

BrowserPane::BrowserPane() : defaults_(Defaults::default_file()) {}

// The order matters. The writer finishes while the store still exists, and a failure it reports
// now is only queued; clearing the alive flag afterwards makes that queued report skip the pane.
// Pages go before the session, the filter and the context are released.
BrowserPane::~BrowserPane() {
  writer_.reset();  // the last session handed over is written first
  *alive_ = false;
  stop_saver();
  for (auto& [id, page] : pages_) (void)page;  // pages release their views in their destructor
  pages_.clear();
  // Others may hold references to a download or the session and keep it going after the pane, so
  // the handlers that carry `this` are cut before the pane lets go.
  for (auto& [download, entry] : downloads_) g_signal_handlers_disconnect_by_data(download, this);
  downloads_.clear();
  if (session_) g_signal_handlers_disconnect_by_data(session_, this);
  // The window drops its hold on the root here; the pane's own reference keeps the root valid
  // until the last line.
  if (detached_) gtk_window_destroy(detached_);
  if (rules_) webkit_user_content_filter_unref(rules_);
  if (filter_store_) g_object_unref(filter_store_);
  if (session_) g_object_unref(session_);
  if (context_) g_object_unref(context_);
  if (root_) g_object_unref(root_);
}

// The writer is handed the store, so the store comes first. Protection starts last because it can
// fail at once, and protection_failed writes to the status label that build_widgets makes.
void BrowserPane::build(GtkApplication* application, const std::string& application_id) {
  application_ = application;
  store_ = std::make_unique<SessionStore>(SessionStore::default_directory(application_id));
  writer_ = std::make_unique<SessionWriter>(*store_, [this, alive = alive_](const SessionStoreError&) {
    struct Report {
      BrowserPane* pane;
      std::shared_ptr<bool> alive;
    };
    // An idle source brings the report to the main loop, where GTK may be used, whatever thread
    // the writer calls back on.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          const auto* report = static_cast<Report*>(data);
          // The flag is shared with the report and so outlives the pane; a report still queued
          // when the pane is destroyed finds it false and leaves the pointer alone.
          if (*report->alive) report->pane->set_status(STATUS_SAVE_FAILED);
          return G_SOURCE_REMOVE;
        },
        new Report{this, alive}, +[](gpointer data) { delete static_cast<Report*>(data); });
  });
  build_widgets();
  start_saver();
#ifdef QEL_APP_TEST_HOOKS
  install_test_actions(application);
#endif
  start_protection();
}

void BrowserPane::build_widgets() {
  root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  // Turns the floating reference into one the pane owns, so the root survives the moments when it
  // has no parent.
  g_object_ref_sink(root_);
  gtk_widget_set_name(root_, "qel-browser");
  use_workspace_look(root_);
  gtk_widget_set_margin_top(root_, 0);

  GtkWidget* toolbar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // Either lookup may come back empty, with no tab selected or no view for it; the click then does
  // nothing. Forward works the same way.
  back_button_ = button("\u2190", "Browser Back", G_CALLBACK(+[](BrowserPane* self) {
                          if (auto* tab = self->list_.selected())
                            if (auto* view = self->view_of(tab->id)) webkit_web_view_go_back(view);
                        }), this);
  forward_button_ = button("\u2192", "Browser Forward", G_CALLBACK(+[](BrowserPane* self) {
                             if (auto* tab = self->list_.selected())
                               if (auto* view = self->view_of(tab->id)) webkit_web_view_go_forward(view);
                           }), this);
  reload_button_ = button("\u21bb", "Reload or stop loading", G_CALLBACK(+[](BrowserPane* self) { self->reload(); }), this);
  address_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(address_), "Search or enter website address");
  gtk_accessible_update_property(GTK_ACCESSIBLE(address_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Browser address", -1);
  gtk_widget_set_size_request(address_, 180, -1);
  gtk_widget_set_hexpand(address_, TRUE);
  g_signal_connect_swapped(address_, "activate", G_CALLBACK(+[](BrowserPane* self) { self->go(); }), this);
  g_signal_connect_swapped(address_, "changed", G_CALLBACK(+[](BrowserPane* self) {
                             // GTK emits "changed" for text set by code as well as for typing;
                             // while showing_address_ is set, the change does not count as typed.
                             if (!self->showing_address_) self->address_typed_ = true;
                           }), this);
  GtkWidget* keep = gtk_check_button_new_with_label("Keep awake");
  keep_ = keep;
  gtk_widget_set_tooltip_text(keep, "Keep this tab loaded, including unsaved page state, while you use other tabs.");
  g_signal_connect_swapped(keep, "toggled", G_CALLBACK(+[](BrowserPane* self) {
                             // The box also emits "toggled" when code sets it. Without this check,
                             // showing a tab's mark would write it back and save the session.
                             if (self->updating_strip_) return;
                             Tab* tab = self->list_.selected();
                             if (!tab) return;
                             tab->keep_awake = gtk_check_button_get_active(GTK_CHECK_BUTTON(self->keep_));
                             self->save_session();
                           }), this);
  GtkWidget* items[] = {
      back_button_,
      forward_button_,
      reload_button_,
      address_,
      button("Go", "Open website", G_CALLBACK(+[](BrowserPane* self) { self->go(); }), this),
      button("+", "New browser tab", G_CALLBACK(+[](BrowserPane* self) { self->new_tab(); }), this),
      button("\u00d7", "Close browser tab", G_CALLBACK(+[](BrowserPane* self) { self->ask_close_tab(); }), this),
      button("\u2197", "Detach or dock browser", G_CALLBACK(+[](BrowserPane* self) { self->toggle_detach(); }), this),
      keep,
      options_button(),
  };
  for (GtkWidget* item : items) gtk_box_append(GTK_BOX(toolbar), item);

  strip_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_accessible_update_property(GTK_ACCESSIBLE(strip_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Browser tabs", -1);
  GtkWidget* strip_holder = gtk_scrolled_window_new();
  // Tabs that do not fit scroll sideways instead of widening the pane.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(strip_holder), GTK_POLICY_AUTOMATIC, GTK_POLICY_NEVER);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(strip_holder), strip_);
  gtk_widget_set_size_request(strip_holder, -1, 36);

  content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_vexpand(content_, TRUE);
  gtk_widget_set_hexpand(content_, TRUE);

  GtkWidget* status_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  // The look's full text colour: a dimmed label was barely readable on the pane's ground.
  status_ = gtk_label_new(std::string(STATUS_INITIAL).c_str());
  gtk_label_set_xalign(GTK_LABEL(status_), 0);
  saver_ = gtk_check_button_new_with_label("Memory saver");
  // Without a stored setting the saver is on. The value is set before the handler is connected, so
  // loading it does not run toggle_saver.
  gtk_check_button_set_active(GTK_CHECK_BUTTON(saver_), defaults_.boolean(std::string(MEMORY_SAVER_KEY)).value_or(true));
  gtk_widget_set_tooltip_text(saver_, "Sleep inactive tabs. Pages with unsaved form input stay awake; Keep awake protects this tab.");
  g_signal_connect_swapped(saver_, "toggled", G_CALLBACK(+[](BrowserPane* self) { self->toggle_saver(); }), this);
  // One slot more than there are engines, all null at first: the last stays null and ends the list
  // for GTK.
  const char* titles[ALL_SEARCH_ENGINES.size() + 1] = {};
  for (std::size_t i = 0; i < ALL_SEARCH_ENGINES.size(); ++i) titles[i] = engine_title(ALL_SEARCH_ENGINES[i]).data();
  engines_ = gtk_drop_down_new_from_strings(titles);
  gtk_accessible_update_property(GTK_ACCESSIBLE(engines_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Default search engine", -1);
  // The enumerator's value is used as the row number, so the enumerators must keep the order of
  // ALL_SEARCH_ENGINES. As with the saver, this comes before the handler is connected and writes
  // nothing back.
  gtk_drop_down_set_selected(GTK_DROP_DOWN(engines_),
                             static_cast<guint>(engine_from_name(defaults_.string(std::string(SEARCH_ENGINE_KEY)))));
  g_signal_connect_swapped(engines_, "notify::selected", G_CALLBACK(+[](BrowserPane* self) {
                             const guint index = gtk_drop_down_get_selected(GTK_DROP_DOWN(self->engines_));
                             // When no row is selected GTK reports its invalid position, the
                             // largest guint, which this bound keeps out of the array.
                             if (index < ALL_SEARCH_ENGINES.size())
                               self->defaults_.set_string(std::string(SEARCH_ENGINE_KEY),
                                                          std::string(engine_name(ALL_SEARCH_ENGINES[index])));
                           }), this);
  gtk_box_append(GTK_BOX(status_row), status_);
  gtk_box_append(GTK_BOX(status_row), saver_);
  gtk_box_append(GTK_BOX(status_row), engines_);

  for (GtkWidget* row : {toolbar, strip_holder, content_, status_row}) gtk_box_append(GTK_BOX(root_), row);
  // The controls keep off the pane's edges (the status text touched the window's); the page
  // itself fills the pane's width.
  for (GtkWidget* row : {toolbar, strip_holder, status_row}) {
    gtk_widget_set_margin_start(row, CONTROLS_MARGIN);
    gtk_widget_set_margin_end(row, CONTROLS_MARGIN);
  }
  gtk_widget_set_margin_top(toolbar, CONTROLS_MARGIN);
  gtk_widget_set_margin_bottom(status_row, CONTROLS_MARGIN);
  // Start alignment lets the margins and size request set in place act as x, y, width and height
  // within the overlay. The root stays hidden until place or toggle_detach shows it.
  gtk_widget_set_halign(root_, GTK_ALIGN_START);
  gtk_widget_set_valign(root_, GTK_ALIGN_START);
  gtk_widget_set_visible(root_, FALSE);
  update_navigation();
}

// The profile (a network session of its own, cookies on disk, every connection through the
// guard), then the filter; tabs exist only once both stand.
void BrowserPane::start_protection() {
  const auto data = xdg_folder("XDG_DATA_HOME", ".local/share") / "qel-terminal";
  const auto cache = xdg_folder("XDG_CACHE_HOME", ".cache") / "qel-terminal";
  const auto data_dir = data / PROFILE_ID, cache_dir = cache / PROFILE_ID;
  // Mode 0700 gives newly made folders to this user alone; folders that exist already keep their
  // mode.
  g_mkdir_with_parents(data_dir.c_str(), 0700);
  g_mkdir_with_parents(cache_dir.c_str(), 0700);
  context_ = webkit_web_context_new();
  session_ = webkit_network_session_new(data_dir.c_str(), cache_dir.c_str());
  webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(session_),
                                               (data_dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  watch_downloads();

  NetworkGuardOptions options;
#ifdef QEL_APP_TEST_HOOKS
  if (const char* hosts = std::getenv("QEL_TEST_BROWSER_HOSTS")) {
    // The table is set even when the JSON cannot be read. It is then empty and no name resolves,
    // instead of the system's resolver being asked.
    options.hosts.emplace();
    const auto table = nlohmann::json::parse(hosts, nullptr, false);
    if (table.is_object())
      for (const auto& [name, addresses] : table.items())
        for (const auto& address : addresses)
          (*options.hosts)[name].push_back(boost::asio::ip::make_address(address.get<std::string>()));
  }
  // The variable holds just a port; the host is fixed to 127.0.0.1.
  if (const char* upstream = std::getenv("QEL_TEST_BROWSER_UPSTREAM"))
    options.upstream = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                      static_cast<unsigned short>(std::atoi(upstream)));
#endif
  auto guard = NetworkGuard::start(std::move(options));
  if (!guard) {
    g_warning("browser network guard: %s", guard.message().c_str());
    // Returning here means the filter is never compiled, so protection_ready does not run and no
    // stored tab is restored.
    protection_failed();
    return;
  }
  guard_ = std::move(*guard);
  // The list of hosts that bypass the proxy, ended by null and otherwise empty: every host goes
  // through the guard.
  const char* no_exceptions[] = {nullptr};
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(guard_->proxy_uri().c_str(), no_exceptions);
  webkit_network_session_set_proxy_settings(session_, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);

  filter_store_ = webkit_user_content_filter_store_new((cache / "content-filters").c_str());
  std::string rules = resource_rules();
#ifdef QEL_APP_TEST_HOOKS
  // Content filters do not accept a lookbehind in a pattern, so compiling this rule fails and the
  // failure path can be exercised.
  if (std::getenv("QEL_TEST_BROWSER_BROKEN_RULES"))
    rules = R"json([{"trigger":{"url-filter":"(?<=x)"},"action":{"type":"block"}}])json";
#endif
  // g_bytes_new copies the text, which the save needs because `rules` ends with this function
  // while the compilation goes on.
  GBytes* bytes = g_bytes_new(rules.data(), rules.size());
  // Saving compiles the JSON and reports on the main loop after this function has returned. The
  // finish call yields either a filter, whose reference passes to the pane, or null with an error.
  webkit_user_content_filter_store_save(
      filter_store_, std::string(RULE_LIST_ID).c_str(), bytes, nullptr,
      +[](GObject* store, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
        if (error) {
          g_warning("browser content filter: %s", error->message);
          g_error_free(error);
        }
        auto* pane = static_cast<BrowserPane*>(self);
        if (filter) pane->protection_ready(filter);
        else pane->protection_failed();
      },
      this);
  g_bytes_unref(bytes);
}

// Takes over the filter's reference, which the destructor releases. rules_ is set before the
// restore because save_session writes nothing while it is null.
void BrowserPane::protection_ready(WebKitUserContentFilter* filter) {
  rules_ = filter;
  restore_session();
#ifdef QEL_APP_TEST_HOOKS
  restored_at_ = g_get_real_time();
#endif
}

// rules_ stays null on this path, so save_session leaves the stored session as it was instead of
// replacing it with an empty one.
void BrowserPane::protection_failed() { set_status(STATUS_PROTECTION_FAILED); }

// The copy into a std::string supplies the terminating null that GTK needs and a string_view does
// not promise.
void BrowserPane::set_status(std::string_view text) { gtk_label_set_text(GTK_LABEL(status_), std::string(text).c_str()); }

void BrowserPane::restore_session() {
  const auto loaded = store_->load();
  if (loaded.error) {
    // While this is set save_session returns early, so a stored session that could not be read is
    // not overwritten by this run's tabs.
    storage_failed_ = true;
    set_status(STATUS_RESTORE_FAILED);
    update_tabs();
    return;
  }
  // Nothing stored yet, as on a first start, opens a new tab. That differs from a stored session
  // without tabs, which below only refreshes the strip and opens no page.
  if (!loaded.value) {
    new_tab();
    return;
  }
  list_.restore(*loaded.value, now());
  if (list_.tabs().empty()) update_tabs();
  else show_selected();
}

void BrowserPane::save_session() {
  if (storage_failed_ || !rules_) return;
  writer_->save(list_.session());
}

// Comparing parents tells the docked pane from a detached one, whose root sits in another window,
// and from one that has no parent at the moment.
bool BrowserPane::in_surface() const { return surface_ && gtk_widget_get_parent(root_) == GTK_WIDGET(surface_); }

// The root here is the window that holds the pane now, the workspace's or the detached one;
// between parents there is none and the answer is false.
bool BrowserPane::holder_active() const {
  GtkRoot* root = gtk_widget_get_root(root_);
  return root && GTK_IS_WINDOW(root) && gtk_window_is_active(GTK_WINDOW(root));
}

void BrowserPane::add_to_surface() {
  // A GTK widget can have only one parent, so a root that is already docked or detached is left
  // where it is.
  if (surface_ && !gtk_widget_get_parent(root_)) gtk_overlay_add_overlay(surface_, root_);
}

// Takes the frame in the surface's coordinates and drops fractions: x = 12.7 becomes a margin of
// 12. GTK treats a size request as a minimum, so contents that need more room still get it.
void BrowserPane::place(const Rect& frame) {
  gtk_widget_set_margin_start(root_, int(frame.x));
  gtk_widget_set_margin_top(root_, int(frame.y));
  gtk_widget_set_size_request(root_, int(frame.width), int(frame.height));
  gtk_widget_set_visible(root_, TRUE);
}

void BrowserPane::focus_address() {
  // Focus can be taken only inside a window. The selection is made either way; -1 stands for the
  // end of the text, so typing replaces the whole address.
  if (gtk_widget_get_root(address_)) gtk_widget_grab_focus(address_);
  gtk_editable_select_region(GTK_EDITABLE(address_), 0, -1);
}

void BrowserPane::toggle_detach() {
  if (detached_) {
    dock();
    return;
  }
  // The holder is found through the root, so its size and frame are read before the root leaves
  // it. A pane that is in no window cannot be detached.
  GtkRoot* holder = gtk_widget_get_root(root_);
  if (!holder || !GTK_IS_WINDOW(holder)) return;
  const int width = gtk_widget_get_width(GTK_WIDGET(holder)), height = gtk_widget_get_height(GTK_WIDGET(holder));
  const auto holder_frame = outer_frame(GTK_WINDOW(holder));
  g_object_ref(root_);  // held across the move between windows
  if (GtkWidget* parent = gtk_widget_get_parent(root_)) {
    // An overlay keeps its own record of the children laid over it, so it has to remove the root
    // itself; other parents get a plain unparent.
    if (GTK_IS_OVERLAY(parent)) gtk_overlay_remove_overlay(GTK_OVERLAY(parent), root_);
    else gtk_widget_unparent(root_);
  }
  detached_ = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(detached_, "QEL Browser");
  if (application_) gtk_window_set_application(detached_, application_);
  // Thirty pixels less on each side: a holder of 1200 by 800 gives 1140 by 740. The lower bound of
  // 1 keeps the size positive for a very small holder.
  gtk_window_set_default_size(detached_, std::max(1, width - 60), std::max(1, height - 60));
  // Undoes what place and build_widgets set for the overlay; otherwise the pane would keep its old
  // offset and fixed size instead of filling the new window.
  gtk_widget_set_margin_start(root_, 0);
  gtk_widget_set_margin_top(root_, 0);
  gtk_widget_set_size_request(root_, -1, -1);
  gtk_widget_set_halign(root_, GTK_ALIGN_FILL);
  gtk_widget_set_valign(root_, GTK_ALIGN_FILL);
  gtk_window_set_child(detached_, root_);
  g_object_unref(root_);
  gtk_widget_set_visible(root_, TRUE);
  // Closing the window docks the pane; the window itself is never closed by its button.
  g_signal_connect_swapped(detached_, "close-request", G_CALLBACK(+[](BrowserPane* self) -> gboolean {
                             // dock destroys the window itself. Returning TRUE stops GTK's own
                             // close handling, which would otherwise go on to destroy it as well.
                             self->dock();
                             return TRUE;
                           }), this);
  // In the workspace's ground and at its place, the holder's frame inset by 30 on every side,
  // from its first frame on; placed again once the window manager has framed it.
  use_workspace_ground(detached_);
  if (holder_frame)
    place_before_mapping(detached_, GTK_WINDOW(holder),
                         [frame = *holder_frame](const Rect&, const Rect&) {
                           // A holder's frame at 100, 50 of 1200 by 800 gives 130, 80 and 1140 by
                           // 740.
                           return std::optional<Rect>(Rect{frame.x + 30, frame.y + 30,
                                                           std::max(1.0, frame.width - 60),
                                                           std::max(1.0, frame.height - 60)});
                         });
  gtk_window_present(detached_);
  if (holder_frame) {
    // The holder's frame inset by 30 on every side, once the window manager has mapped it.
    struct Placement {
      GtkWindow* window;
      Rect frame;
    };
    auto* placement = new Placement{detached_, {holder_frame->x + 30, holder_frame->y + 30,
                                                std::max(1.0, holder_frame->width - 60),
                                                std::max(1.0, holder_frame->height - 60)}};
    // If the window goes away within the 100 ms, for instance because the pane is docked again,
    // GLib sets this pointer to null and the timer leaves the placement undone.
    g_object_add_weak_pointer(G_OBJECT(detached_), reinterpret_cast<gpointer*>(&placement->window));
    g_timeout_add_full(G_PRIORITY_DEFAULT, 100, +[](gpointer data) -> gboolean {
      auto* placement = static_cast<Placement*>(data);
      if (placement->window) set_outer_frame(placement->window, placement->frame);
      return G_SOURCE_REMOVE;
    }, placement, +[](gpointer data) {
      auto* placement = static_cast<Placement*>(data);
      // Runs once the timer is done. The weak pointer is withdrawn before its memory is freed, or
      // GLib would later write null into the freed Placement when the window ends.
      if (placement->window) g_object_remove_weak_pointer(G_OBJECT(placement->window), reinterpret_cast<gpointer*>(&placement->window));
      delete placement;
    });
  }
  if (did_detach) did_detach();
}

void BrowserPane::dock() {
  if (!detached_) return;
  GtkWindow* window = detached_;
  // Cleared before the window is taken apart, so code that runs meanwhile already sees the pane as
  // not detached and a nested call to dock returns at once.
  detached_ = nullptr;
  g_object_ref(root_);
  // Emptying the window first leaves the root without a parent, the state add_to_surface requires
  // before it can lay the root over the surface again.
  gtk_window_set_child(window, nullptr);
  // Restores the alignment that place relies on. The root stays hidden until place gives it a
  // frame, so it does not show at its old size in between.
  gtk_widget_set_halign(root_, GTK_ALIGN_START);
  gtk_widget_set_valign(root_, GTK_ALIGN_START);
  gtk_widget_set_visible(root_, FALSE);
  gtk_window_destroy(window);
  // The root stays referenced by the pane; the application puts it back over the workspace.
  g_object_unref(root_);
  // Comes last, when the root is free and detached_ is null, so the callback may put the pane back
  // right away.
  if (attach) attach();
}

nlohmann::json BrowserPane::snapshot() const {
  // Starts as an array because a default json value is null; with no tabs the result is then []
  // rather than null.
  auto rows = nlohmann::json::array();
  for (const auto& row : list_.snapshot())
    rows.push_back({{"id", row.id}, {"title", row.title}, {"selected", row.selected}, {"sleeping", row.sleeping}});
  return rows;
}

}  // namespace qel::app::browser
