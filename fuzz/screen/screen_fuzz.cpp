// Arbitrary output bytes, with resizes in between, fed to the emulated screen. The input is
// split at the marker FF FE; the two bytes after a marker give the new size (1 to 240 columns,
// 1 to 100 rows, as the keeper allows), everything else is fed as it comes. A second screen gets
// the same, each piece split once more at a position the input decides: both must read the
// same, lines and cursor (the parser's state across feeds).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal/screen.h"
#include "terminal/text.h"

namespace {

void check(const qel::terminal::Screen& screen) {
  const auto dimensions = screen.dimensions();
  const auto lines = screen.lines();
  const auto cursor = screen.cursor();
  if (lines.size() != dimensions.rows) std::abort();
  if (cursor.column >= dimensions.columns || cursor.row >= dimensions.rows) std::abort();
  for (const auto& line : lines) {
    if (!qel::terminal::is_valid_utf8(line)) std::abort();
  }
}

void same(const qel::terminal::Screen& one, const qel::terminal::Screen& other) {
  if (one.lines() != other.lines() || one.cursor() != other.cursor()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::terminal::Screen screen;
  qel::terminal::Screen split;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t hash = 0;
  for (std::size_t i = 0; i < size; ++i) hash = hash * 131 + data[i];
  constexpr std::string_view kMarker = "\xFF\xFE";
  std::size_t at = 0;
  while (at <= input.size()) {
    const std::size_t marker = input.find(kMarker, at);
    const std::size_t end = marker == std::string_view::npos ? input.size() : marker;
    const std::string_view piece = input.substr(at, end - at);
    screen.feed(piece);
    const std::size_t cut = piece.empty() ? 0 : (hash + at) % (piece.size() + 1);
    split.feed(piece.substr(0, cut));
    split.feed(piece.substr(cut));
    if (marker == std::string_view::npos || marker + 4 > input.size()) break;
    const auto columns =
        static_cast<std::uint16_t>(1 + static_cast<unsigned char>(input[marker + 2]) % 240);
    const auto rows =
        static_cast<std::uint16_t>(1 + static_cast<unsigned char>(input[marker + 3]) % 100);
    screen.resize(columns, rows);
    split.resize(columns, rows);
    check(screen);
    same(screen, split);
    at = marker + 4;
  }
  check(screen);
  same(screen, split);
  return 0;
}
