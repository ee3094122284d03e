#pragma once
// The embedded browser pane in GTK 4 and WebKitGTK: toolbar, tab strip, the selected tab's web
// view and a status row, shown over the workspace or in a "QEL Browser" window of its own. Its
// pages use a profile of their own (a network session that is not the workspace's, cookies
// kept on disk) whose every connection goes through the network guard, and a content filter
// compiled at start; until that filter is ready, or when it or the guard fails, no tab exists.
// The decisions live in TabList, SessionStore and the policy functions; this is the thin layer
// that carries them out on widgets and web views.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/browser/draft_guard.h"
#include "app/browser/memory_saver.h"
#include "app/browser/session_store.h"
#include "app/browser/session_writer.h"
#include "app/browser/tabs.h"
#include "app/logic/defaults.h"
#include "app/logic/shell.h"

namespace qel::app::browser {

class NetworkGuard;

inline constexpr std::string_view STATUS_INITIAL = "WebKit \u00b7 Browser profile";
inline constexpr std::string_view STATUS_READY = "Ready \u00b7 Separate browser profile";
inline constexpr std::string_view STATUS_PROTECTION_FAILED = "Browser protection could not start. Navigation disabled.";
inline constexpr std::string_view STATUS_NO_TAB = "Browser unavailable or tab limit reached.";
inline constexpr std::string_view STATUS_NOT_PUBLIC = "Only public http/https websites are allowed in web tabs.";
inline constexpr std::string_view STATUS_UNSUPPORTED =
    "This address is unsupported. Local services and credentials are not sent to search.";
inline constexpr std::string_view STATUS_LOAD_FAILED = "Page could not load. Check the address or retry.";
inline constexpr std::string_view STATUS_PAGE_STOPPED = "This page stopped. Reload to recover.";
inline constexpr std::string_view STATUS_SAVE_FAILED =
    "Tab saving failed. Keep this window open; existing saved tabs are retained.";
inline constexpr std::string_view STATUS_RESTORE_FAILED =
    "Saved browser tabs could not be read. The saved file was retained.";
// The browser profile's folder name: fixed for good, or the user's profile is lost.
inline constexpr std::string_view PROFILE_ID = "DE11DB28-36CB-4749-B2B2-A0FBFBFAEE91";
inline constexpr std::string_view MEMORY_SAVER_KEY = "QELBrowserMemorySaver";

class BrowserPane : public Pane {
 public:
  BrowserPane();
  ~BrowserPane() override;

  // Builds the widgets, the profile and the guard, and starts compiling the filter; GTK must be
  // initialised. `application_id` names the folder of the saved tabs.
  void build(GtkApplication* application, const std::string& application_id);
  GtkWidget* view() const { return root_; }
  void set_surface(GtkOverlay* surface) { surface_ = surface; }
  std::function<void()> changed, attach, did_detach;

  bool detached() const override { return detached_ != nullptr; }
  bool in_surface() const override;
  bool visible() const override { return gtk_widget_get_visible(root_); }
  bool holder_active() const override;
  void dock() override;
  void add_to_surface() override;
  void new_tab() override;
  void select(const std::string& id) override;
  void close(const std::string& id) override;
  void hide() override { gtk_widget_set_visible(root_, FALSE); }
  void place(const Rect& frame) override;
  void focus_address() override;
  void reload() override;
  void open(const std::string& url) override;
  nlohmann::json snapshot() const override;

  struct Page;  // a tab's web view and its load timer (page.h)
  class Saver;  // the memory saver's view of the pane (pane_saver.cpp)

 private:
  void build_widgets();
  void start_protection();
  void protection_ready(WebKitUserContentFilter* filter);
  void protection_failed();
  void restore_session();
  void save_session();
  void set_status(std::string_view text);

  // What a tab's view loads as it is built: the new-tab page, an address, or nothing (an empty
  // page).
  struct Opening {
    bool new_tab_page = false;
    std::optional<std::string> address;
  };
  // Builds the tab's view and starts its first load: every view's first load starts here.
  WebKitWebView* make_page(const std::string& id, const Opening& opening);
  // Loads the address in the page's view, or once the view's first load has ended.
  void load_address(Page& page, const std::string& url);
  // The view's first load has ended, however it ended: the address that waited for it, if any,
  // loads now. True when one did.
  bool first_load_ended(Page& page);
  void drop_page(const std::string& id);
  WebKitWebView* view_of(const std::string& id) const;
  std::string id_of(WebKitWebView* view) const;
  // A load that finishes keeps what the person typed in the address field since it was shown.
  void show_selected(bool keep_typed_address = false);
  void show_address(const std::string& text);
  void update_tabs();
  void update_navigation();

  // The pane's clock: the steady clock, moved on by the test hook.
  TimePoint now() const { return std::chrono::steady_clock::now() + clock_offset_; }

  // Memory saver (pane_saver.cpp): its timer, the pressure source and the touch controllers.
  void start_saver();
  void stop_saver();
  void run_saver(bool pressure);
  void toggle_saver();
  void touched(bool key);
  void put_to_sleep(const std::string& id);
  // The draft guard's answer for the tab's page, through its own script world.
  void ask_draft_guard(WebKitWebView* view, std::function<void(bool may_discard)> answer);
  void ask_media(WebKitWebView* view, std::function<void(bool playing)> answer);

  void go();
  void ask_close_tab();
  void toggle_detach();
  void select_strip_index(std::size_t index);

  // Web view events.
  void uri_changed(WebKitWebView* view);
  void title_changed(WebKitWebView* view);
  bool decide(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void load_changed(WebKitWebView* view, WebKitLoadEvent event);
  void load_failed(WebKitWebView* view, WebKitLoadEvent event, const GError* error);
  void page_stopped(WebKitWebView* view);
  void load_timed_out(WebKitWebView* view);

  // Page dialogs, permissions and uploads (pane_dialogs.cpp).
  bool script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog);
  bool file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request);
  // The selected tab's web view when the tab is awake.
  WebKitWebView* selected_live_view();
  // The window that holds the view, when it shows no dialog of its own already.
  static GtkWindow* window_of(GtkWidget* widget);
  static bool window_busy(GtkWindow* window);

  // The "•••" options menu and its actions (pane_options.cpp).
  GtkWidget* options_button();
  void reopen_tab();
  void reset_dialogs();
  void toggle_inspection();
  void open_external();

  // Downloads (pane_downloads.cpp).
  struct Download;
  void watch_downloads();
  void receive_download(WebKitDownload* download);
  bool decide_destination(WebKitDownload* download, const char* suggested);
  void destination_chosen(unsigned serial, GFile* file);
  void download_ended(WebKitDownload* download, const GError* error);
  enum class Cancel { no, yes };
  void end_download(WebKitDownload* download, std::string_view text, Cancel cancel);
  void cancel_downloads();

#ifdef QEL_APP_TEST_HOOKS
  void install_test_actions(GtkApplication* application);
  void test_command(const std::string& command);
  // Records what the view reports of its loads in its page.
  void record_loads(WebKitWebView* view);
  gint64 restored_at_ = 0;
#endif

  GtkApplication* application_ = nullptr;
  GtkWidget* root_ = nullptr;
  GtkWidget* address_ = nullptr;
  bool showing_address_ = false;  // the pane itself sets the field's text
  bool address_typed_ = false;    // the person changed the field since the pane last set it
  GtkWidget* status_ = nullptr;
  GtkWidget* strip_ = nullptr;
  GtkWidget* content_ = nullptr;
  GtkWidget* saver_ = nullptr;
  GtkWidget* keep_ = nullptr;
  GtkWidget* engines_ = nullptr;
  GtkWidget* reload_button_ = nullptr;
  GtkWidget* back_button_ = nullptr;
  GtkWidget* forward_button_ = nullptr;
  GtkOverlay* surface_ = nullptr;
  GtkWindow* detached_ = nullptr;
  bool updating_strip_ = false;

  Defaults defaults_;
  std::unique_ptr<SessionStore> store_;
  // Writes the tab file off the window's thread: a flush to disk there holds up whatever the
  // pages ask of the window while they load (their policy questions among them).
  std::unique_ptr<SessionWriter> writer_;
  // False once the pane is gone, for a writer's report already on its way to the main loop.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool storage_failed_ = false;
  std::unique_ptr<NetworkGuard> guard_;
  WebKitNetworkSession* session_ = nullptr;
  // The tabs' own web processes: the workspace's context loads the bridge extension.
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentFilterStore* filter_store_ = nullptr;
  WebKitUserContentFilter* rules_ = nullptr;
  TabList list_;
  std::map<std::string, std::unique_ptr<Page>> pages_;
  std::uint64_t last_view_serial_ = 0;
  std::unique_ptr<Saver> saver_host_;
  std::unique_ptr<MemorySaver> memory_saver_;
  guint saver_timer_ = 0;
  GMemoryMonitor* memory_monitor_ = nullptr;
  std::chrono::seconds clock_offset_{0};
  // How long a page has to answer the draft guard's and the media questions; a test build's
  // hook may lengthen it, as a loaded machine answers later than a page that is busy.
  double probe_time_out_ = PROBE_TIME_OUT_SECONDS;
  // A provisional load still running after this long is stopped; a test build's hook may
  // change it for the loads that start after.
  guint load_time_out_seconds_ = 60;
  // Answers that arrive after the pane is gone are dropped.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  // Accepted downloads until their one report, by the platform's download object.
  std::map<WebKitDownload*, std::unique_ptr<Download>> downloads_;
  unsigned download_serial_ = 0;
};

}  // namespace qel::app::browser
