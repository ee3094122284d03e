#pragma once
// The terminal library's own screen layer, which keeps a full grid of its own, as a reference
// for our screen: the same bytes must read the same. It keeps at most 5 combining marks a cell
// (compare with without_extra_marks), keeps the other half of a double-width character that is
// half overwritten, and honours double-width lines; streams compared against it avoid those.

#include <vterm.h>

#include <string>
#include <string_view>
#include <vector>

#include "terminal/screen.h"
#include "terminal/text.h"

namespace qel::terminal::testing_support {

class LibraryScreen {
 public:
  LibraryScreen(int columns, int rows) : vt_(vterm_new(rows, columns)) {
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(
        vt_, [](const char*, size_t, void*) {}, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~LibraryScreen() { vterm_free(vt_); }
  LibraryScreen(const LibraryScreen&) = delete;
  LibraryScreen& operator=(const LibraryScreen&) = delete;

  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  std::vector<std::string> lines() const {
    int rows = 0;
    int columns = 0;
    vterm_get_size(vt_, &rows, &columns);
    std::vector<std::string> lines;
    for (int row = 0; row < rows; ++row) {
      std::string text;
      std::size_t kept = 0;
      for (int column = 0; column < columns; ++column) {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen_, {row, column}, &cell);
        if (cell.chars[0] == 0xFFFFFFFF) continue;
        if (cell.chars[0] == 0) {
          text += ' ';
          continue;
        }
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
          append_utf8(text, valid_code_point(cell.chars[i]));
          if (!is_white_space(cell.chars[i])) kept = text.size();
        }
      }
      text.resize(kept);
      lines.push_back(text);
    }
    return lines;
  }

  Cursor cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {static_cast<std::uint16_t>(pos.col), static_cast<std::uint16_t>(pos.row)};
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
};

// A row's text with at most 5 combining marks (U+0300 to U+036F) after each character.
inline std::string without_extra_marks(std::string_view line) {
  std::string out;
  int marks = 0;
  for (std::size_t at = 0; at < line.size();) {
    const auto lead = static_cast<unsigned char>(line[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view character = line.substr(at, length);
    const bool mark = length == 2 && lead >= 0xCC && lead <= 0xCD;
    marks = mark ? marks + 1 : 0;
    if (marks <= 5) out += character;
    at += length;
  }
  return out;
}

}  // namespace qel::terminal::testing_support
