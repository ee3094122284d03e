/*
 * Reads, checks and writes the window's saved frame as text. parse_saved_frame splits on spaces
 * and lets decimal_number judge each piece, and usable_saved_frame then tests the result against
 * the monitors with Rect::intersects. format_saved_frame writes eight numbers, of which parsing
 * takes back the first four. Nothing here keeps state.
 */
#include "app/logic/frame.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>

namespace qel::app {
namespace {

// A decimal number: optional sign, digits with at most one point, optional exponent.
std::optional<double> decimal_number(std::string_view piece) {
  // The grammar is checked by hand first because from_chars would also accept "inf" and "nan".
  // "-12.5e3" passes and gives -12500, while "1e", "." and "1.2.3" are refused.
  std::size_t i = 0;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
  bool digits = false, point = false;
  for (; i < piece.size(); ++i) {
    const char c = piece[i];
    if (std::isdigit(static_cast<unsigned char>(c))) digits = true;
    else if (c == '.' && !point) point = true;
    else break;
  }
  if (!digits) return std::nullopt;
  if (i < piece.size() && (piece[i] == 'e' || piece[i] == 'E')) {
    ++i;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
    bool exponent_digits = false;
    while (i < piece.size() && std::isdigit(static_cast<unsigned char>(piece[i]))) {
      exponent_digits = true;
      ++i;
    }
    if (!exponent_digits) return std::nullopt;
  }
  if (i != piece.size()) return std::nullopt;
  // from_chars does not take a leading plus sign. front() is valid here, since at least one digit
  // was found.
  const std::string copy(piece.front() == '+' ? piece.substr(1) : piece);
  double value = 0;
  const auto [end, error] = std::from_chars(copy.data(), copy.data() + copy.size(), value);
  // A value out of double's range, such as "1e999", is refused as well.
  if (error != std::errc() || end != copy.data() + copy.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace

bool Rect::intersects(const Rect& other) const {
  // An empty rectangle intersects nothing, and the strict comparisons leave out shared edges: x 0
  // with width 100 does not meet a rectangle starting at x 100.
  return width > 0 && height > 0 && other.width > 0 && other.height > 0 &&
         x < other.x + other.width && other.x < x + width && y < other.y + other.height &&
         other.y < y + height;
}

std::optional<Rect> parse_saved_frame(std::string_view text) {
  std::vector<double> numbers;
  std::size_t start = 0;
  while (start <= text.size() && numbers.size() < 4) {
    const auto space = text.find(' ', start);
    const auto piece = text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    // Repeated spaces give empty pieces, which are passed over. A skipped piece leaves no gap: "10
    // abc 20 300 400" reads as 10, 20, 300, 400.
    if (!piece.empty())
      if (const auto number = decimal_number(piece)) numbers.push_back(*number);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (numbers.size() < 4) return std::nullopt;
  return Rect{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::optional<Rect> usable_saved_frame(std::string_view text, const std::vector<Rect>& monitors) {
  const auto frame = parse_saved_frame(text);
  if (!frame) return std::nullopt;
  // Any overlap is enough, and the frame is returned as saved, not moved or clipped to the
  // monitor. With no monitors there is no usable frame.
  for (const auto& monitor : monitors)
    if (frame->intersects(monitor)) return frame;
  return std::nullopt;
}

std::string format_saved_frame(const Rect& frame, const Rect& monitor) {
  std::ostringstream text;
  text << frame.x << ' ' << frame.y << ' ' << frame.width << ' ' << frame.height << ' '
       << monitor.x << ' ' << monitor.y << ' ' << monitor.width << ' ' << monitor.height;
  return text.str();
}

bool frame_needs_restoring(const Rect& current, const Rect& saved) {
  // With equal sizes, the first test can differ in x or y alone. Saved at 10,20 and now at 10,48
  // with the same size gives true; a changed width gives false.
  return !(current == saved) && current.width == saved.width && current.height == saved.height;
}

}  // namespace qel::app
