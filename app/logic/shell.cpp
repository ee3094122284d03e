#include "app/logic/shell.h"

#include <cmath>

#include "app/logic/browser_allowed.h"
#include "app/logic/launch_plan.h"
#include "app/logic/panel.h"
#include "app/logic/scripts.h"
#include "app/logic/tiles.h"
#include "app/logic/url.h"

namespace qel::app {

void Shell::service_exited() {
  if (service_ == ServiceState::launched) service_ = ServiceState::exited;
  effects_.set_title(std::string(TITLE_SERVICE_STOPPED));
}

void Shell::workspace_found(const WorkspaceAddress& address) {
  origin_ = address.origin;
  home_ = address.home;
  effects_.load(ViewRole::main, *home_);
}

void Shell::load_failed(ViewRole view, bool committed, bool cancelled) {
  if (view != ViewRole::main) return;
  if (!committed || !cancelled) retry_home();
}

// Once the service we launched has ended, its port is free for any local process: loading
// home again would hand that process the capability, the bridge and the microphone. So the
// stopped title stays. A pinned workspace is not ours and may come back: it keeps retrying.
void Shell::retry_home() {
  if (!home_ || service_gone()) return;
  effects_.set_title(std::string(TITLE_WAITING));
  effects_.schedule_retry();
}

void Shell::retry_due() {
  if (!home_ || service_gone()) return;
  effects_.load(ViewRole::main, *home_);
}

void Shell::load_finished(ViewRole view, TileKey tile) {
  if (view == ViewRole::main && recovering_) {
    effects_.remove_recovery_script();
    recovering_ = false;
  }
  if (view == ViewRole::tile && is_tile(tile)) effects_.read_tile_name(tile);
  if (effects_.title().rfind(TITLE_WAITING_PREFIX, 0) == 0) effects_.set_title(std::string(TITLE));
}

// A tile's page shares the main page's web process: a crash of it ends the tile pages too, and
// which view hears of it first is not known. Either order ends with every tile window gone.
void Shell::process_crashed(ViewRole view, TileKey tile) {
  if (view == ViewRole::tile) {
    if (is_tile(tile)) return_tile(tile);  // its window stays, with the dead page
    return;
  }
  if (view == ViewRole::panel) {
    if (bridge_home_ && !service_gone()) effects_.load(ViewRole::panel, *bridge_home_);
    return;
  }
  if (view != ViewRole::main) return;
  const auto tiles = std::move(tile_names_);
  tile_names_.clear();
  for (const auto& [tile, name] : tiles) effects_.destroy_tile(tile);
  if (!recovering_) {
    recovering_ = true;
    effects_.add_recovery_script();
  }
  if (home_ && !service_gone()) effects_.load(ViewRole::main, *home_);
}

NavigationDecision Shell::decide_navigation(std::string_view url, bool link_clicked) {
  if (url.empty()) return NavigationDecision::cancel;
  if (is_workspace(url, origin_)) return NavigationDecision::allow;
  refuse(url, link_clicked);
  return NavigationDecision::cancel;
}

// A public site the user followed a link to opens in the browser pane; nothing else does.
void Shell::refuse(std::string_view url, bool link_clicked) {
  if (!link_clicked || url.empty() || !browser_allowed(url)) return;
  pane_.dock();
  effects_.evaluate_in_main(std::string(scripts::SHOW_BROWSER));
  pane_.open(std::string(url));
}

// The request's own frame is not known here: the requester's page stands for it. The
// service's pages may not be framed (frame-ancestors 'none'), and every navigation that is not
// the workspace is cancelled in every frame, so a frame inside a workspace page holds nothing
// else that could ask.
bool Shell::accept_new_window(ViewRole requester, std::string_view requester_url, std::string_view url,
                              bool link_clicked) {
  const bool from_workspace = (requester == ViewRole::main || requester == ViewRole::tile) &&
                              is_workspace(requester_url, origin_);
  if (from_workspace && is_tile_page(url, origin_)) return true;
  refuse(url, link_clicked);
  return false;
}

void Shell::tile_name_read(TileKey tile, const std::optional<std::string>& name) {
  const auto found = tile_names_.find(tile);
  if (found == tile_names_.end() || !name || !usable_tile_name(*name)) return;
  found->second = *name;
}

// The close event: {"id": name} for a named tile, {} otherwise. The registries stay as they are.
void Shell::return_tile(TileKey tile) {
  const auto found = tile_names_.find(tile);
  const auto detail = found != tile_names_.end() && found->second
                          ? nlohmann::json{{"id", *found->second}}
                          : nlohmann::json::object();
  std::string text;
  try {
    text = detail.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // not UTF-8: nothing is sent
  }
  effects_.evaluate_in_main(std::string(scripts::POPOUT_CLOSE_BEFORE) + text +
                            std::string(scripts::POPOUT_CLOSE_AFTER));
}

bool Shell::tile_close_requested(TileKey tile) {
  if (!is_tile(tile)) return true;
  return_tile(tile);
  effects_.schedule_tile_hide(tile);
  return false;
}

// Unanswered: the window goes out of sight but stays registered, so a later "close-popout"
// still ends it.
void Shell::tile_hide_due(TileKey tile) {
  if (is_tile(tile)) effects_.hide_tile(tile);
}

void Shell::tile_closed_itself(TileKey tile) {
  if (!is_tile(tile)) return;
  return_tile(tile);
  tile_names_.erase(tile);
  effects_.destroy_tile(tile);
}

bool Shell::grants_capture(std::string_view view_uri, bool audio, bool video) const {
  return audio && !video && is_workspace(view_uri, origin_);
}

void Shell::message(ViewRole view, bool main_frame, std::string_view frame_url, std::string_view text) {
  if (view != ViewRole::main || !main_frame) return;
  // The frame's security origin: scheme http, host 127.0.0.1, and our origin with its port.
  if (!is_workspace(frame_url, origin_)) return;
  const auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return;
  const auto action_it = body.find("action");
  if (action_it == body.end() || !action_it->is_string()) return;
  const auto& action = action_it->get_ref<const std::string&>();
  auto string_id = [&]() -> std::optional<std::string> {
    const auto id = body.find("id");
    if (id == body.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
  };

  if (action == "list") {
    browser_state();
  } else if (action == "fullscreen") {
    effects_.toggle_fullscreen();
  } else if (action == "close-popout") {
    const auto id = string_id();
    if (!id) return;
    for (auto it = tile_names_.begin(); it != tile_names_.end(); ++it) {
      if (it->second == *id) {
        const TileKey tile = it->first;
        tile_names_.erase(it);
        effects_.destroy_tile(tile);
        return;
      }
    }
  } else if (action == "new") {
    pane_.new_tab();
    pane_.dock();
    effects_.evaluate_in_main(std::string(scripts::SHOW_BROWSER));
  } else if (action == "select") {
    const auto id = string_id();
    if (!id) return;
    pane_.select(*id);
    pane_.dock();
    effects_.evaluate_in_main(std::string(scripts::SHOW_BROWSER));
  } else if (action == "close") {
    if (const auto id = string_id()) pane_.close(*id);
  } else if (action == "hide") {
    if (!pane_.detached()) pane_.hide();
  } else if (action == "layout") {
    place_pane(body);
  }
}

void Shell::place_pane(const nlohmann::json& body) {
  double values[4];
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const auto found = body.find(keys[i]);
    if (found == body.end() || !found->is_number()) return;
    values[i] = found->get<double>();
    if (!std::isfinite(values[i])) return;
  }
  const auto [x, y, width, height] = values;
  if (x < 0 || y < 0 || width < 1 || height < 1) return;
  // The page and GTK both measure from the top-left: no flip, only the intersection with the
  // workspace area, rounded edge by edge.
  const Rect area = effects_.surface_size();
  const double left = std::max(x, 0.0), top = std::max(y, 0.0);
  const double right = std::min(x + width, area.width), bottom = std::min(y + height, area.height);
  if (!(right > left) || !(bottom > top)) return;
  const double l = std::round(left), t = std::round(top), r = std::round(right), b = std::round(bottom);
  if (r <= l || b <= t) return;
  if (!pane_.in_surface()) {
    pane_.dock();
    pane_.add_to_surface();
  }
  pane_.place(Rect{l, t, r - l, b - t});
  if (focus_address_when_shown_) {
    focus_address_when_shown_ = false;
    pane_.focus_address();
  }
}

void Shell::show_bridge_mini() {
  if (!home_) return;
  if (bridge_home_) {
    effects_.present_panel();  // the same panel and page, never reloaded
    return;
  }
  const auto url = panel_url(*home_);
  if (!url) return;
  bridge_home_ = url;
  effects_.create_panel(*url);
}

// "minimized" goes out before the panel shows.
void Shell::main_window_minimized(bool minimized) {
  effects_.post_window_state(minimized ? "minimized" : "restored");
  if (minimized) show_bridge_mini();
  else if (bridge_home_) effects_.hide_panel();
}

void Shell::new_workspace_tab() {
  pane_.hide();
  effects_.focus_main_view();
  effects_.evaluate_in_main(std::string(scripts::NEW_TAB));
}

void Shell::show_terminal() {
  if (!pane_.detached()) pane_.hide();
  effects_.evaluate_in_main(std::string(scripts::HIDE_BROWSER));
}

void Shell::show_browser() {
  pane_.dock();
  effects_.evaluate_in_main(std::string(scripts::SHOW_BROWSER));
}

void Shell::focus_browser_address() {
  focus_address_when_shown_ = true;
  show_browser();
}

void Shell::reload_view() {
  if (pane_.visible() && pane_.holder_active()) {
    pane_.reload();
    return;
  }
  effects_.evaluate_in_main(std::string(scripts::RELOAD_VIEW));
}

void Shell::browser_state() {
  std::string text;
  try {
    text = pane_.snapshot().dump();  // throws on text that is not UTF-8: push nothing then
  } catch (const nlohmann::json::exception&) {
    return;
  }
  effects_.evaluate_in_main(std::string(scripts::RECEIVE_BEFORE) + text + std::string(scripts::RECEIVE_AFTER));
}

void Shell::pane_attached() {
  pane_.dock();
  effects_.evaluate_in_main(std::string(scripts::SHOW_BROWSER));
}

void Shell::pane_detached() {
  if (!pane_.detached()) pane_.hide();
  effects_.evaluate_in_main(std::string(scripts::HIDE_BROWSER));
}

}  // namespace qel::app
