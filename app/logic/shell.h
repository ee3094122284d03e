#pragma once
// Every decision of the application's main object, without a window: which workspace is
// loaded, when a failed load is retried, what a crash reloads, which navigations stay, which
// bridge messages count and what they do, and what the menu commands do. The window layer
// turns GTK and WebKit signals into calls here and carries out what comes back through the
// two interfaces below.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/logic/frame.h"
#include "app/logic/workspace_address.h"

namespace qel::app {

// Which of the application's web views an event concerns: `tile` only while the view is a
// registered tile, `other` for a view that is none of them (a tile already ended).
enum class ViewRole { main, tile, panel, other };

// A tile's web view. The window layer holds a reference on every registered view, so a key
// never names two views while it is registered.
using TileKey = std::uintptr_t;

// The embedded browser pane as the shell uses it.
class Pane {
 public:
  virtual ~Pane() = default;
  virtual bool detached() const = 0;
  virtual bool in_surface() const = 0;      // its view is a direct child of the workspace area
  virtual bool visible() const = 0;         // its view is not hidden
  virtual bool holder_active() const = 0;   // the window holding its view is the active one
  virtual void dock() = 0;
  virtual void add_to_surface() = 0;
  virtual void new_tab() = 0;
  virtual void select(const std::string& id) = 0;
  virtual void close(const std::string& id) = 0;
  virtual void hide() = 0;
  virtual void place(const Rect& frame) = 0;  // sets the frame and shows it
  virtual void focus_address() = 0;
  virtual void reload() = 0;
  virtual void open(const std::string& url) = 0;
  virtual nlohmann::json snapshot() const = 0;
};

// What the shell asks of the windows and web views.
class ShellEffects {
 public:
  virtual ~ShellEffects() = default;
  virtual std::string title() const = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void evaluate_in_main(const std::string& script) = 0;  // no completion
  virtual void load(ViewRole view, const std::string& url) = 0;  // with the 60 s time-out
  virtual void schedule_retry() = 0;                             // retry_due() in 2.0 s
  virtual void add_recovery_script() = 0;
  virtual void remove_recovery_script() = 0;
  // Tile windows.
  virtual void destroy_tile(TileKey tile) = 0;  // unregisters and destroys, no close event
  virtual void read_tile_name(TileKey tile) = 0;  // evaluates "window.name", then tile_name_read()
  virtual void schedule_tile_hide(TileKey tile) = 0;  // tile_hide_due() in 2.0 s, if it still exists
  virtual void hide_tile(TileKey tile) = 0;
  virtual void toggle_fullscreen() = 0;
  virtual void focus_main_view() = 0;
  virtual Rect surface_size() const = 0;  // width and height of the workspace area
  // The Mini Bridge panel and the window-state notice.
  virtual void create_panel(const std::string& url) = 0;  // made once, then loaded with 60 s
  virtual void present_panel() = 0;
  virtual void hide_panel() = 0;
  virtual void post_window_state(const std::string& state) = 0;
};

enum class ServiceState { none, launched, exited };
enum class NavigationDecision { allow, cancel };

class Shell {
 public:
  Shell(ShellEffects& effects, Pane& pane) : effects_(effects), pane_(pane) {}

  // Start-up and the service.
  void service_launched() { service_ = ServiceState::launched; }
  void service_exited();
  void workspace_found(const WorkspaceAddress& address);  // sets origin and home, loads home
  const std::optional<std::string>& origin() const { return origin_; }
  bool recovering() const { return recovering_; }

  // Loads and crashes.
  void load_failed(ViewRole view, bool committed, bool cancelled);
  void retry_due();
  void load_finished(ViewRole view, TileKey tile = 0);
  void process_crashed(ViewRole view, TileKey tile = 0);
  NavigationDecision decide_navigation(std::string_view url, bool link_clicked);
  bool answers_confirm(ViewRole view) const { return view == ViewRole::main; }
  bool grants_capture(std::string_view view_uri, bool audio, bool video) const;

  // Bridge messages: `body` is the page's object as JSON text, `frame_url` the posting frame's.
  void message(ViewRole view, bool main_frame, std::string_view frame_url, std::string_view body);

  // Pop-out tiles (their windows belong to the window layer). A new-window request from
  // `requester`, whose page is at `requester_url`: true when a tile window is to be made for
  // it and registered with tile_opened(); false when nothing opens (a clicked public link
  // then goes to the browser pane).
  bool accept_new_window(ViewRole requester, std::string_view requester_url, std::string_view url,
                         bool link_clicked);
  void tile_opened(TileKey tile) { tile_names_.emplace(tile, std::nullopt); }
  bool is_tile(TileKey tile) const { return tile_names_.contains(tile); }
  // The value of the tile page's "window.name": nullopt when it was no string or failed.
  void tile_name_read(TileKey tile, const std::optional<std::string>& name);
  // The user asks to close a tile window: true lets it close (not a tile); a tile sends the
  // close event to the main page and stays until the page answers.
  bool tile_close_requested(TileKey tile);
  void tile_hide_due(TileKey tile);
  // The tile page called window.close().
  void tile_closed_itself(TileKey tile);

  // The panel: the menu command, and minimize and restore of the main window.
  void show_bridge_mini();
  void main_window_minimized(bool minimized);

  // Menu commands and the pane's callbacks.
  void new_workspace_tab();
  void show_terminal();
  void show_browser();
  void focus_browser_address();
  void reload_view();
  void browser_state();
  void pane_attached();
  void pane_detached();

 private:
  void retry_home();
  void refuse(std::string_view url, bool link_clicked);
  void return_tile(TileKey tile);
  bool service_gone() const { return service_ == ServiceState::exited; }
  void place_pane(const nlohmann::json& body);

  ShellEffects& effects_;
  Pane& pane_;
  ServiceState service_ = ServiceState::none;
  std::optional<std::string> origin_;
  std::optional<std::string> home_;
  bool recovering_ = false;
  bool focus_address_when_shown_ = false;
  std::map<TileKey, std::optional<std::string>> tile_names_;
  std::optional<std::string> bridge_home_;
};

}  // namespace qel::app
