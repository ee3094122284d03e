#pragma once
// The main window's saved frame: the user default "NSWindow Frame QELMainWindow" holds
// decimal numbers separated by spaces, the first four being x, y, width and height of the
// window's outer frame in X11 screen coordinates (top-left origin).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::app {

inline constexpr std::string_view MAIN_FRAME_KEY = "NSWindow Frame QELMainWindow";

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  bool intersects(const Rect& other) const;
};

// The first four decimal numbers of the default, pieces that are not decimal numbers skipped
// ("inf", "nan" and hexadecimal forms count as not numbers); nothing with fewer than four.
std::optional<Rect> parse_saved_frame(std::string_view text);

// The saved frame when it intersects at least one monitor.
std::optional<Rect> usable_saved_frame(std::string_view text, const std::vector<Rect>& monitors);

// The default's text for a frame: its four numbers, then those of the monitor it is on.
std::string format_saved_frame(const Rect& frame, const Rect& monitor);

// The late checks after start-up put the saved frame back only when the window moved but kept
// the saved size.
bool frame_needs_restoring(const Rect& current, const Rect& saved);

}  // namespace qel::app
