// Random streams of text, controls, cursor moves, erasing, scrolling, modes, character sets and
// more (see StreamGrammar) read the same on our screen as on the terminal library's own screen
// layer, fed piece by piece, and also when ours gets them a byte at a time.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/screen.h"
#include "terminal/tests/support/library_screen.h"
#include "terminal/tests/support/stream_grammar.h"

namespace qel::terminal {
namespace {

using testing_support::LibraryScreen;
using testing_support::StreamGrammar;
using testing_support::without_extra_marks;

struct Shape {
  int columns;
  int rows;
};

class Agreement : public testing::TestWithParam<Shape> {};

TEST_P(Agreement, RandomStreamsReadTheSameAsTheLibraryScreenLayer) {
  const auto [columns, rows] = GetParam();
  std::mt19937 random(1234 + columns);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  for (int stream = 0; stream < 20; ++stream) {
    Screen ours(static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows));
    Screen bytewise(static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows));
    LibraryScreen library(columns, rows);
    StreamGrammar grammar;
    std::string history;
    for (int step = 0; step < 300; ++step) {
      const std::string piece = grammar.piece(pick, columns, rows);
      history += piece;
      ours.feed(piece);
      for (char byte : piece) bytewise.feed(std::string_view(&byte, 1));
      library.feed(piece);
      const auto our_lines = ours.lines();
      const auto bytewise_lines = bytewise.lines();
      const auto library_lines = library.lines();
      for (int row = 0; row < rows; ++row) {
        ASSERT_EQ(without_extra_marks(our_lines[row]), without_extra_marks(library_lines[row]))
            << "row " << row << " after " << testing::PrintToString(history);
        ASSERT_EQ(bytewise_lines[row], our_lines[row])
            << "row " << row << " after " << testing::PrintToString(history);
      }
      ASSERT_EQ(ours.cursor(), library.cursor()) << "after " << testing::PrintToString(history);
      ASSERT_EQ(bytewise.cursor(), library.cursor()) << "after " << testing::PrintToString(history);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Screen, Agreement,
                         testing::Values(Shape{80, 24}, Shape{13, 6}, Shape{2, 3}),
                         [](const auto& info) {
                           return std::to_string(info.param.columns) + "x" +
                                  std::to_string(info.param.rows);
                         });

}  // namespace
}  // namespace qel::terminal
