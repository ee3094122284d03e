#pragma once
// The application object: GtkApplication's start-up, the main window with its web view, the
// service it launched, and the effects the shell's decisions ask for. All of it runs on the
// main thread.

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/logic/bundle.h"
#include "app/logic/shell.h"
#include "app/browser/pane/browser_pane.h"
#include "app/owner/gtk/owner_windows.h"
#include "app/shell/service_process.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserScript WebKitUserScript;

namespace qel::app {

class Application : public ShellEffects {
 public:
  Application();
  int run(int argc, char** argv);

  // ShellEffects
  std::string title() const override;
  void set_title(const std::string& title) override;
  void evaluate_in_main(const std::string& script) override;
  void load(ViewRole view, const std::string& url) override;
  void schedule_retry() override;
  void add_recovery_script() override;
  void remove_recovery_script() override;
  void destroy_tile(TileKey tile) override;
  void read_tile_name(TileKey tile) override;
  void schedule_tile_hide(TileKey tile) override;
  void hide_tile(TileKey tile) override;
  void toggle_fullscreen() override;
  void focus_main_view() override;
  Rect surface_size() const override;
  void create_panel(const std::string& url) override;
  void present_panel() override;
  void hide_panel() override;
  void post_window_state(const std::string& state) override;

  Shell& shell() { return shell_; }
  WebKitWebView* web() const { return web_; }
  GtkWindow* window() const { return window_; }
  GtkApplication* gtk() const { return application_; }
  ViewRole role_of(WebKitWebView* view) const;
  // Copy, Paste or Select All ("copy", "paste", "select-all") on the focused view of `window`.
  void edit_command(GtkWindow* window, std::string_view action);
  GtkWindow* active_window() const;

  // Pop-out tiles (tile_window.cpp): a registered tile's view and window, made for an accepted
  // request of `requester`, shown when its page is ready and placed once mapped.
  WebKitWebView* open_tile(WebKitWebView* requester);
  void show_tile(TileKey tile);
  void place_tile(TileKey tile);
  void destroy_all_tiles();

  // Load bookkeeping of the main view, for the 60 s time-out and failed loads.
  void load_started() { committed_ = false; failed_ = false; }
  void load_committed() { committed_ = true; }
  bool committed() const { return committed_; }
  void mark_failed() { failed_ = true; }
  bool take_failed() { return std::exchange(failed_, false); }

  void quit();  // saves the frames, then quits; the shutdown handler stops the service

 private:
  static void on_activate(GtkApplication* application, gpointer self);
  static void on_shutdown(GtkApplication* application, gpointer self);
  void start_up();
  void build_menus();
  void build_window();
  void restore_frame();
  static void on_realize(GtkWidget* window, gpointer self);
  static void on_mapped(GdkSurface* surface, GParamSpec*, gpointer self);
  static gboolean place_overlay_child(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer self);
  static gboolean check_frame(gpointer self);
  void save_frame();
  void open_workspace();
  void quit_when_nothing_visible();
  void show_stop_notice(const std::string& text);
  void save_panel_frame();
  std::optional<Rect> saved_panel_frame() const;
  std::optional<Rect> first_panel_frame(const Rect& borders, const Rect& client) const;
  void watch_minimize();

  GtkApplication* application_ = nullptr;
  BundleInfo info_;
  BundleFolders folders_;
  Shell shell_;
  browser::BrowserPane pane_;
  BrowserOwnerController owner_;
  std::unique_ptr<ServiceProcess> service_;
  GtkWindow* window_ = nullptr;
  GtkOverlay* surface_ = nullptr;
  WebKitWebView* web_ = nullptr;
  GtkWindow* panel_ = nullptr;
  WebKitWebView* panel_web_ = nullptr;
  struct Tile {
    WebKitWebView* view;  // a reference of ours while registered
    GtkWindow* window;
  };
  std::map<TileKey, Tile> tiles_;
  bool panel_placed_ = false;
  bool panel_place_pending_ = false;  // while the first placement waits for the window manager
  bool minimized_ = false;
  std::optional<Rect> shown_main_frame_;  // the main window's last frame while it was shown
  WebKitUserScript* recovery_script_ = nullptr;
  bool started_ = false;
  bool committed_ = false;
  bool failed_ = false;
  unsigned load_generation_ = 0;
  std::optional<Rect> saved_frame_;
};

// Makes the main web view (workspace_view.cpp).
WebKitWebView* make_workspace_view(Application& application);
// Connects a workspace view's signals (main view, panel) to the application.
void connect_view_signals(WebKitWebView* view, Application& application);
// The Edit menu's keys in every window of the application (edit_keys.cpp), each on the focused
// view of the window it is typed in. A paste into a workspace page goes to the page like any
// key, among the keys typed around it, and the page asks for it (take_paste_requests).
void watch_edit_keys(Application& application);
// A workspace view's page asks for the paste whose key it has just been given: pasted there.
void take_paste_requests(WebKitWebView* view, Application& application);
// Follows where the keys go in every window of the application (menu_focus.cpp), so that a
// command chosen in a menu finds the view that had them before the menu opened.
void follow_keys(Application& application);
// Copy, Paste or Select All chosen in a menu: once the menu has closed, the view that had the
// keys before it opened gets them back, and the command acts on it.
void edit_where_the_keys_were(Application& application, std::string_view action);
// Holds the keys typed into a workspace view (the main view, a tile's) from its first showing
// until its page asks for them, and hands them to that page.
void hold_keys_until_page(WebKitWebView* view);
// A paste into a workspace view that holds its keys: kept in its place among them (true), or
// false when the view does not hold and its page takes the paste itself.
bool hold_paste_until_page(WebKitWebView* view);
// A script for the page of a workspace view that holds its keys (a menu command chosen as the
// window opens): kept (true) and run once the page has asked for its keys, after them; false
// when the page is ready and the script can run now.
bool hold_script_until_page(WebKitWebView* view, const std::string& script);
// Accepts files and images dropped on the workspace web view before WebKit sees them; drops
// on the browser pane, which lies over it, are the pane's page's own.
void install_drop_target(GtkWidget* workspace_view, Application& application);

}  // namespace qel::app
