// Random streams of cursor motion, erasing, inserting, deleting, scroll regions and text read
// the same on our screen as on the terminal library's own screen layer, which keeps a full
// grid of its own (and at most 5 combining marks, so no cell here carries more). The text is
// narrow: where half of a double-width character is overwritten, erased or moved away, that
// layer keeps the other half while we drop the whole character, as terminals do.
#include <gtest/gtest.h>
#include <vterm.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/screen.h"
#include "terminal/text.h"

namespace qel::terminal {
namespace {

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

  void feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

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
          append_utf8(text, cell.chars[i]);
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

std::string random_piece(std::mt19937& random, int columns, int rows) {
  auto number = [&](int most) { return std::to_string(1 + random() % most); };
  static const std::vector<std::string> kText = {"abc",
                                                 "hello world",
                                                 "x",
                                                 "  ",
                                                 "\t",
                                                 "\xC3\xA9t\xC3\xA9",
                                                 "e\xCC\x81\xCC\x82",
                                                 "0123456789012345678901234567890123"};
  switch (random() % 24) {
    case 0:
      return "\r\n";
    case 1:
      return "\n";
    case 2:
      return "\r";
    case 3:
      return "\b";
    case 4:
      return "\x1b[" + number(rows) + ";" + number(columns) + "H";
    case 5:
      return "\x1b[" + number(5) + "ABCD"[random() % 4];
    case 6:
      return "\x1b[" + std::to_string(random() % 3) + "J";
    case 7:
      return "\x1b[" + std::to_string(random() % 3) + "K";
    case 8:
      return "\x1b[" + number(8) + "X";
    case 9:
      return "\x1b[" + number(4) + "LM"[random() % 2];
    case 10:
      return "\x1b[" + number(6) + "@P"[random() % 2];
    case 11:
      return "\x1b[" + number(3) + "ST"[random() % 2];
    case 12:
      return "\x1b[" + number(rows / 2) + ";" +
             std::to_string(rows / 2 + random() % (rows / 2 + 1)) + "r";
    case 13:
      return "\x1b[r";
    case 14:
      return std::string("\x1b") + "MDE78"[random() % 5];
    case 15:
      return random() % 2 ? "\x1b[?1049h" : "\x1b[?1049l";
    case 16:
      return random() % 2 ? "\x1b[4h" : "\x1b[4l";
    case 17:
      return random() % 2 ? "\x1b[?7l" : "\x1b[?7h";
    case 18:
      return "\x1b[1;3" + number(7) + "m";
    default:
      return kText[random() % kText.size()];
  }
}

struct Shape {
  int columns;
  int rows;
};

class Agreement : public testing::TestWithParam<Shape> {};

TEST_P(Agreement, RandomStreamsReadTheSameAsTheLibraryScreenLayer) {
  const auto [columns, rows] = GetParam();
  std::mt19937 random(1234 + columns);
  for (int stream = 0; stream < 60; ++stream) {
    Screen ours(static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows));
    LibraryScreen library(columns, rows);
    std::string history;
    for (int step = 0; step < 400; ++step) {
      const std::string piece = random_piece(random, columns, rows);
      history += piece;
      ours.feed(piece);
      library.feed(piece);
      const auto our_lines = ours.lines();
      const auto library_lines = library.lines();
      for (int row = 0; row < rows; ++row) {
        ASSERT_EQ(our_lines[row], library_lines[row])
            << "row " << row << " after " << testing::PrintToString(history);
      }
      ASSERT_EQ(ours.cursor(), library.cursor()) << "after " << testing::PrintToString(history);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Screen, Agreement, testing::Values(Shape{80, 24}, Shape{13, 6}),
                         [](const auto& info) {
                           return std::to_string(info.param.columns) + "x" +
                                  std::to_string(info.param.rows);
                         });

}  // namespace
}  // namespace qel::terminal
