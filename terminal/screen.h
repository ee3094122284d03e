#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::terminal {

// Cursor position on the visible screen, counted from 0 at the top-left.
struct Cursor {
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

struct Dimensions {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// The emulated screen of one session: an xterm-compatible parser driving a cell grid with a
// cursor. The parser keeps its state between feeds, so a sequence split across two blocks is
// still recognised. Answers the terminal would send back (status reports, cursor-position
// reports) are discarded: a Screen never writes anywhere.
//
// Not thread-safe; the owner serialises every call.
class Screen {
 public:
  static constexpr std::uint16_t kDefaultColumns = 80;
  static constexpr std::uint16_t kDefaultRows = 24;
  // A row's text carries at most this many combining marks per cell.
  static constexpr std::size_t kMaxCombiningMarks = 8;

  // 80 columns by 24 rows, cursor at (0, 0).
  Screen();
  // A dimension of 0 is taken as 1.
  Screen(std::uint16_t columns, std::uint16_t rows);
  ~Screen();
  Screen(Screen&&) noexcept;
  Screen& operator=(Screen&&) noexcept;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Parses the bytes and applies them to the grid. Invalid UTF-8 and code points beyond
  // Unicode show as U+FFFD; C1 controls written as UTF-8 show nothing. An unfinished sequence
  // or character at the end waits for the next feed.
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes);

  // One string per visible row, top to bottom, in UTF-8: the spacer after a double-width
  // character is skipped, an empty cell reads as a space, each cell adds at most
  // kMaxCombiningMarks combining marks, and trailing Unicode white space is removed.
  std::vector<std::string> lines() const;

  Cursor cursor() const;
  Dimensions dimensions() const;

  // The emulator takes the new size; existing content is kept where it fits, without reflow.
  // A dimension of 0 is taken as 1.
  void resize(std::uint16_t columns, std::uint16_t rows);

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

}  // namespace qel::terminal
