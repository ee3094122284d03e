#pragma once
// Pop-out tiles: which new-window requests become a tile window, where the window goes, and
// which names of a tile page count.

#include <optional>
#include <string>
#include <string_view>

#include "app/logic/frame.h"

namespace qel::app {

inline constexpr std::string_view TILE_TITLE = "QEL Workspace";
inline constexpr std::string_view TILE_PATH = "/tiles-popout.html";
inline constexpr int TILE_WIDTH = 760;
inline constexpr int TILE_HEIGHT = 600;
// A tile's name is at most this many Unicode scalar values (code points).
inline constexpr std::size_t TILE_NAME_LIMIT = 160;

// The requested URL is the workspace's tile page: our origin with its own port, the path
// exactly "/tiles-popout.html", and neither a query nor a fragment, an empty "?" or "#" too.
bool is_tile_page(std::string_view url, const std::optional<std::string>& origin);

// The tile's outer frame origin: 40 right of the main window's frame, its bottom 40 above the
// main window's bottom (outer frames, top-left coordinates).
Rect tile_frame(const Rect& main_frame, double tile_frame_width, double tile_frame_height);

// A name the page reported (UTF-8) that fits the limit.
bool usable_tile_name(std::string_view name);

}  // namespace qel::app
