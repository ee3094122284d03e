// Arbitrary output bytes, with resizes in between, fed to the emulated screen. The input is
// split at the marker FF FE; the two bytes after a marker give the new size (1 to 240 columns,
// 1 to 100 rows, as the keeper allows), everything else is fed as it comes.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::terminal::Screen screen;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kMarker = "\xFF\xFE";
  std::size_t at = 0;
  while (at <= input.size()) {
    const std::size_t marker = input.find(kMarker, at);
    const std::size_t end = marker == std::string_view::npos ? input.size() : marker;
    screen.feed(input.substr(at, end - at));
    if (marker == std::string_view::npos || marker + 4 > input.size()) break;
    const auto columns =
        static_cast<std::uint16_t>(1 + static_cast<unsigned char>(input[marker + 2]) % 240);
    const auto rows =
        static_cast<std::uint16_t>(1 + static_cast<unsigned char>(input[marker + 3]) % 100);
    screen.resize(columns, rows);
    check(screen);
    at = marker + 4;
  }
  check(screen);
  return 0;
}
