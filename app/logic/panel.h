#pragma once
// The Mini Bridge panel: its page is the workspace URL with the path "/bridge.html" and no
// query (scheme, host, port and the capability's fragment kept); without a saved frame its
// top-right corner sits on the main window's right edge and its bottom 560 below the main
// window's top (outer frames, top-left coordinates).

#include <optional>
#include <string>
#include <string_view>

#include "app/logic/frame.h"

namespace qel::app {

inline constexpr std::string_view PANEL_TITLE = "Mini Bridge";
inline constexpr std::string_view PANEL_FRAME_KEY = "NSWindow Frame QELBridgeMini";
inline constexpr int PANEL_WIDTH = 390;
inline constexpr int PANEL_HEIGHT = 560;

// Names the product's window-state notice (a D-Bus signal on the session bus).
inline constexpr std::string_view WINDOW_STATE_INTERFACE = "org.qel.Terminal.WindowState";
inline constexpr std::string_view WINDOW_STATE_MEMBER = "Changed";
inline constexpr std::string_view WINDOW_STATE_PATH = "/org/qel/Terminal/WindowState";

std::optional<std::string> panel_url(std::string_view home);

// The panel's frame origin for a panel frame of `panel_frame_height`.
Rect default_panel_frame(const Rect& main_frame, double panel_frame_width, double panel_frame_height);

}  // namespace qel::app
