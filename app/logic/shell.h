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

// Which of the application's web views an event concerns.
enum class ViewRole { main, tile, panel };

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
  virtual void destroy_tile(TileKey tile) = 0;  // without any close event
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
  void load_finished(ViewRole view);
  void process_crashed(ViewRole view);
  NavigationDecision decide_navigation(std::string_view url, bool link_clicked);
  bool answers_confirm(ViewRole view) const { return view == ViewRole::main; }
  bool grants_capture(std::string_view view_uri, bool audio, bool video) const;

  // Bridge messages: `body` is the page's object as JSON text, `frame_url` the posting frame's.
  void message(ViewRole view, bool main_frame, std::string_view frame_url, std::string_view body);

  // Open tiles and their names (their windows belong to the window layer).
  void tile_opened(TileKey tile) { tile_names_.emplace(tile, std::nullopt); }
  void tile_named(TileKey tile, std::string name) { tile_names_[tile] = std::move(name); }
  void tile_gone(TileKey tile) { tile_names_.erase(tile); }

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
