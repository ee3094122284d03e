#include "terminal/screen.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "terminal/text.h"

namespace qel::terminal {
namespace {

using Lines = std::vector<std::string>;

// The first rows of a screen, to keep expectations short.
Lines top_rows(const Screen& screen, std::size_t count) {
  Lines lines = screen.lines();
  lines.resize(count);
  return lines;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kAcute = "\xCC\x81";  // U+0301 COMBINING ACUTE ACCENT

TEST(Screen, StartsEmptyAt80By24) {
  Screen screen;
  EXPECT_EQ(screen.dimensions(), (Dimensions{80, 24}));
  EXPECT_EQ(screen.cursor(), (Cursor{0, 0}));
  EXPECT_EQ(screen.lines(), Lines(24, ""));
}

TEST(Screen, EraseDisplayAndHomeThenText) {
  Screen screen;
  screen.feed("ab\x1b[2J\x1b[Hc");
  Lines expected(24, "");
  expected[0] = "c";
  EXPECT_EQ(screen.lines(), expected);
  EXPECT_EQ(screen.cursor(), (Cursor{1, 0}));
}

TEST(Screen, BytesSplitAnywhereBetweenFeedsActAsOneFeed) {
  const std::string stream = "ab\x1b[2J\x1b[H\x1b[1;31mc\x1b[0m\r\n\xE7\x95\x8Cx e" + kAcute +
                             kAcute + "\x1b]0;title\x07" + "\xC3\xA9" + "\x1b[3;5Hz\x1b[?1049h" +
                             "alt\x1b[?1049l\x1b[2;1H\x1b[K" + "\xF0\x9F\x98\x80!";
  Screen whole;
  whole.feed(stream);
  for (std::size_t split = 1; split < stream.size(); ++split) {
    Screen parts;
    parts.feed(std::string_view(stream).substr(0, split));
    parts.feed(std::string_view(stream).substr(split));
    ASSERT_EQ(parts.lines(), whole.lines()) << "split at " << split;
    ASSERT_EQ(parts.cursor(), whole.cursor()) << "split at " << split;
  }
  EXPECT_EQ(top_rows(whole, 3), (Lines{"c", "\xF0\x9F\x98\x80!", "    z"}));
}

struct RowCase {
  const char* name;
  std::string input;
  Lines rows;
};

void PrintTo(const RowCase& row_case, std::ostream* out) { *out << row_case.name; }

class RowText : public testing::TestWithParam<RowCase> {};

TEST_P(RowText, ReadsAsExpected) {
  Screen screen;
  screen.feed(GetParam().input);
  EXPECT_EQ(top_rows(screen, GetParam().rows.size()), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    Screen, RowText,
    testing::Values(
        RowCase{"wide_then_narrow", "\xE7\x95\x8Cx", {"\xE7\x95\x8Cx"}},
        RowCase{"trailing_spaces_cut", "a    ", {"a"}},
        RowCase{"leading_and_inner_spaces_kept", "  a b", {"  a b"}},
        RowCase{"unicode_white_space_cut", "a\xE3\x80\x80\xC2\xA0 \xE2\x80\x83", {"a"}},
        RowCase{"empty_cells_read_as_spaces", "\x1b[5Gx\tt", {"    x   t"}},
        RowCase{"left_half_of_wide_overwritten", "\xE7\x95\x8C\rx", {"x"}},
        RowCase{"right_half_of_wide_overwritten", "a\xE7\x95\x8C\x1b[3Gy", {"a y"}},
        RowCase{"wide_at_last_column_wraps",
                std::string(79, 'a') + "\xE7\x95\x8C",
                {std::string(79, 'a'), "\xE7\x95\x8C"}},
        RowCase{
            "at_most_eight_marks", "e" + repeat(kAcute, 11) + "x", {"e" + repeat(kAcute, 8) + "x"}},
        RowCase{"mark_on_a_space_is_kept", "a " + kAcute, {"a " + kAcute}},
        RowCase{"delete_at_right_half_drops_wide", "\xE7\x95\x8C\x62\x08\x08\x1b[P", {" b"}},
        RowCase{"insert_pushing_wide_past_edge_drops_it",
                std::string(78, 'a') + "\xE7\x95\x8C\x1b[1G\x1b[@",
                {" " + std::string(78, 'a')}},
        RowCase{"erase_in_line_takes_whole_wide", "ab\xE7\x95\x8C\x1b[4G\x1b[1K", {""}},
        RowCase{
            "insert_and_delete_characters", "abcdef\x1b[3G\x1b[2@XY\x1b[1G\x1b[P", {"bXYcdef"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Screen, CombiningMarksArrivingInLaterFeedsJoinTheirCharacter) {
  Screen screen;
  screen.feed("e" + repeat(kAcute, 3));
  screen.feed(repeat(kAcute, 3));
  screen.feed(repeat(kAcute, 4) + "x");
  EXPECT_EQ(top_rows(screen, 1), Lines{"e" + repeat(kAcute, 8) + "x"});
}

TEST(Screen, EveryCellKeepsEightMarksAcrossManyRewrites) {
  Screen screen;
  const std::string cell = "e" + repeat(kAcute, 9);
  const std::string row = repeat(cell, 80);
  // Rewriting the full screen many times churns the store of marks beyond the inline ones.
  for (int pass = 0; pass < 30; ++pass) {
    screen.feed("\x1b[H");
    for (int r = 0; r < 24; ++r) screen.feed(row);
  }
  const std::string expected = repeat("e" + repeat(kAcute, 8), 80);
  for (const std::string& line : screen.lines()) ASSERT_EQ(line, expected);
}

struct InvalidCase {
  const char* name;
  std::string input;
  std::string row;
};

void PrintTo(const InvalidCase& invalid_case, std::ostream* out) { *out << invalid_case.name; }

class InvalidText : public testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidText, ReadsAsReplacementCharacter) {
  Screen screen;
  screen.feed(GetParam().input);
  const Lines lines = screen.lines();
  EXPECT_EQ(lines[0], GetParam().row);
  for (const std::string& line : lines) EXPECT_TRUE(is_valid_utf8(line)) << line;
}

const std::string kReplacement = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Screen, InvalidText,
    testing::Values(InvalidCase{"cut_sequence", "a\xC3(b", "a" + kReplacement + "(b"},
                    InvalidCase{"c1_controls_as_text_dropped",
                                "a\xC2\x85\xC2\x9F\xC2\xA0"
                                "b\xC2\x80",
                                "a\xC2\xA0"
                                "b"},
                    InvalidCase{"c1_control_across_an_escape_sequence",
                                "\xC2\x1bH\x85"
                                "a\xC2\n",
                                kReplacement + "a"},
                    InvalidCase{"stray_continuation", "a\x80z", "a" + kReplacement + "z"},
                    InvalidCase{"byte_never_in_utf8", "\xFFz", kReplacement + "z"},
                    InvalidCase{"surrogate", "\xED\xA0\x80z", kReplacement + "z"},
                    InvalidCase{"just_beyond_unicode", "\xF4\x90\x80\x80z", kReplacement + "z"},
                    InvalidCase{"far_beyond_unicode", "\xF7\xBF\xBF\xBFz", kReplacement + "z"},
                    InvalidCase{"beyond_unicode_after_mark", "e" + kAcute + "\xF4\x90\x80\x80",
                                "e" + kAcute + kReplacement}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Screen, QueriesLeaveNoTraceAndAreNotAnswered) {
  Screen screen;
  // Cursor position, status, device attributes and a status-string request: each would make a
  // terminal answer; the screen keeps nothing of them, however many arrive.
  const std::string queries = "\x1b[6n\x1b[5n\x1b[c\x1b[>c\x1bP$qm\x1b\\\x1b[?6n";
  screen.feed(repeat(queries, 10000));
  screen.feed("ok");
  Lines expected(24, "");
  expected[0] = "ok";
  EXPECT_EQ(screen.lines(), expected);
  EXPECT_EQ(screen.cursor(), (Cursor{2, 0}));
}

// Strings of every kind (titles, status requests, application and privacy messages) leave no
// trace, whatever they hold and however they end, also when they arrive in pieces.
TEST(Screen, StringSequencesLeaveNoTrace) {
  const std::string strings[] = {
      "\x1b]0;title\x07",
      "\x1b]2;title\x1b\\",
      "\x1bP$qm\x1b\\",
      "\x1bXsos\x1b\\",
      "\x1b^pm\x07",
      "\x1b_apc\x1b\\",
      "\x1b]0;a\r\nb\tc\x08\x07",
      "\x1b]52;c;eA==\x18",
      "\x1b]0;t\x1b\x01\n\\",
      "\x1b]0;" + std::string(100000, 'x') + "\x07",
  };
  for (const std::string& string : strings) {
    const std::string stream = "ab" + string + "cd";
    for (std::size_t split = 0; split <= stream.size(); split += split < 40 ? 1 : 997) {
      Screen screen;
      screen.feed(std::string_view(stream).substr(0, split));
      screen.feed(std::string_view(stream).substr(split));
      Lines expected(24, "");
      expected[0] = "abcd";
      ASSERT_EQ(screen.lines(), expected) << testing::PrintToString(string) << " split " << split;
      ASSERT_EQ(screen.cursor(), (Cursor{4, 0}));
    }
  }
  // An ESC that is not followed by a backslash ends the string and starts a sequence.
  Screen screen;
  screen.feed("ab\x1b]0;t\x1b[2Jc");
  EXPECT_EQ(top_rows(screen, 1), Lines{"  c"});
}

// Inputs on which the terminal library read past the bytes it was given: an ESC and a NUL
// inside a string before its terminator. Fed whole and split at every position.
TEST(Screen, StringHoldingEscapeAndNulReadsNothingOutsideItsInput) {
  const std::string inputs[] = {
      std::string("\x1b]\x1b\x00\\", 5),
      std::string("\x00\x1b]\x1b\x01\x00\x00\x00\x00\x00\x00\x00\\0\x01t[\x1b]0;[6\xcc\xcc\x81\xcc"
                  "\x81\xcc\x81"
                  "0\xcc\x81s\x18;t;t\x11K",
                  41),
  };
  for (const std::string& input : inputs) {
    Screen whole;
    whole.feed(input);
    for (std::size_t split = 0; split <= input.size(); ++split) {
      Screen parts;
      parts.feed(std::string_view(input).substr(0, split));
      parts.feed(std::string_view(input).substr(split));
      ASSERT_EQ(parts.lines(), whole.lines()) << "split at " << split;
      ASSERT_EQ(parts.cursor(), whole.cursor()) << "split at " << split;
    }
  }
}

TEST(Screen, AlternateScreenLeavesThePrimaryIntact) {
  Screen screen;
  screen.feed("$ ls\r\nfile");
  screen.feed("\x1b[?1049h");
  EXPECT_EQ(screen.lines(), Lines(24, ""));
  screen.feed("\x1b[Hediting\x1b[10;1Hmore");
  EXPECT_EQ(top_rows(screen, 1), Lines{"editing"});
  EXPECT_EQ(screen.cursor(), (Cursor{4, 9}));
  screen.feed("\x1b[?1049l");
  EXPECT_EQ(top_rows(screen, 3), (Lines{"$ ls", "file", ""}));
  EXPECT_EQ(screen.cursor(), (Cursor{4, 1}));
  // Entering again starts from an empty alternate screen.
  screen.feed("\x1b[?1049h");
  EXPECT_EQ(screen.lines(), Lines(24, ""));
}

std::string numbered_lines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

TEST(Screen, ScrollingKeepsTheLatestRowsInOrder) {
  Screen screen;
  screen.feed(numbered_lines(1000));
  const Lines lines = screen.lines();
  for (int row = 0; row < 23; ++row) EXPECT_EQ(lines[row], "line " + std::to_string(977 + row));
  EXPECT_EQ(lines[23], "");
  EXPECT_EQ(screen.cursor(), (Cursor{0, 23}));
}

TEST(Screen, ResizeTakesTheNewSizeAndKeepsContent) {
  Screen screen;
  screen.feed("hello");
  screen.resize(100, 30);
  EXPECT_EQ(screen.dimensions(), (Dimensions{100, 30}));
  const Lines lines = screen.lines();
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "hello");
  EXPECT_EQ(screen.cursor(), (Cursor{5, 0}));
  screen.feed("\x1b[30;100HZ");
  EXPECT_EQ(screen.lines()[29], std::string(99, ' ') + "Z");
}

TEST(Screen, ShrinkingDropsTopRowsToKeepTheCursorRow) {
  Screen screen;
  screen.feed(numbered_lines(30) + "$ ");
  screen.resize(80, 10);
  Lines expected;
  for (int i = 21; i < 30; ++i) expected.push_back("line " + std::to_string(i));
  expected.push_back("$");
  EXPECT_EQ(screen.lines(), expected);
  EXPECT_EQ(screen.cursor(), (Cursor{2, 9}));
}

TEST(Screen, ShrinkingColumnsCutsRowsWithoutReflow) {
  Screen screen;
  screen.feed("abcdef\r\nab\xE7\x95\x8C");
  screen.resize(3, 24);
  EXPECT_EQ(top_rows(screen, 2), (Lines{"abc", "ab"}));
  screen.resize(10, 24);
  EXPECT_EQ(top_rows(screen, 2), (Lines{"abc", "ab"}));
}

TEST(Screen, ResizeOnTheAlternateScreenAlsoResizesThePrimary) {
  Screen screen;
  screen.feed("shell\x1b[?1049hfull screen");
  screen.resize(40, 5);
  screen.feed("\x1b[?1049l");
  EXPECT_EQ(screen.dimensions(), (Dimensions{40, 5}));
  EXPECT_EQ(screen.lines(), (Lines{"shell", "", "", "", ""}));
}

// The scrolling margins start below the new last row: they are reset (before, the next line
// feed scrolled an inverted region and crashed), and the cursor stays where it was.
TEST(Screen, ShrinkingBelowTheScrollingMarginsResetsThem) {
  Screen screen;
  screen.feed("\x1b[5;10r\x1b[20;1Habc");
  screen.resize(80, 3);
  EXPECT_EQ(screen.lines(), (Lines{"", "", "abc"}));
  EXPECT_EQ(screen.cursor(), (Cursor{3, 2}));
  screen.feed("X\r\n\x1b[S\x1bM\x1b[L");
  EXPECT_EQ(screen.lines(), (Lines{"abcX", "", ""}));

  Screen sideways;
  sideways.feed("\x1b[?69h\x1b[30;60s\x1b[?6h\x1b[3;5Habc");
  sideways.resize(20, 24);
  sideways.feed("\x1b[1;1Hxyz\x1b[1G\x1b[2@");
  EXPECT_EQ(top_rows(sideways, 2), (Lines{"  xyz", ""}));
  EXPECT_EQ(sideways.cursor(), (Cursor{0, 0}));
  sideways.feed("\x1b[24;1H\n");
  EXPECT_EQ(top_rows(sideways, 1), Lines{""});
}

// In origin mode the library puts a cursor that a carriage return took out of the left and
// right margins back inside them on the next control sequence, colours included; the screen
// does the same (before, a colour change was dropped and the cursor stayed outside).
TEST(Screen, ColoursInOriginModeBringTheCursorBackInsideTheMargins) {
  Screen screen(91, 7);
  screen.feed("\x1b[?69h\x1b[9;s\x1b[?6h\r\n");
  EXPECT_EQ(screen.cursor(), (Cursor{0, 1}));
  screen.feed("\x1b[;30m");
  EXPECT_EQ(screen.cursor(), (Cursor{8, 1}));
}

// A cursor saved before the screen shrank comes back inside it (before, it came back off the
// screen, and the library then indexed its rows and tab stops out of bounds).
TEST(Screen, SavedCursorComesBackInsideAShrunkScreen) {
  Screen screen;
  screen.feed(
      "\x1b[20;70H\x1b"
      "7\x1b[2;3H");
  screen.resize(40, 10);
  EXPECT_EQ(screen.cursor(), (Cursor{2, 1}));
  screen.feed(
      "\x1b"
      "8");
  EXPECT_EQ(screen.cursor(), (Cursor{39, 9}));
  screen.feed("\x1bH\x1b#6x");
  EXPECT_EQ(screen.lines()[9], std::string(39, ' ') + "x");

  Screen alternate;
  alternate.feed("$ vim\r\n\r\n\r\n\x1b[?1049h\x1b[Hfile");
  alternate.resize(80, 2);
  alternate.feed("\x1b[?1049l");
  EXPECT_EQ(alternate.cursor(), (Cursor{0, 1}));
}

TEST(Screen, ResizeBetweenTheHalvesOfASequenceKeepsItWhole) {
  Screen screen;
  screen.feed("\x1b[5;10r\x1b[20;1Habc\x1b[3");
  screen.resize(80, 3);
  screen.feed("1mX");
  EXPECT_EQ(screen.lines(), (Lines{"", "", "abcX"}));
}

// Repeating the preceding character works as usual, and is ignored where there is nothing
// sensible to repeat (before, the library looped forever there).
TEST(Screen, RepeatsThePrecedingCharacterOnlyWhenThereIsOne) {
  const struct {
    std::string input;
    std::string row;
    Cursor cursor;
  } cases[] = {
      {"ab\x1b[3bc", "abbbbc", {6, 0}},
      {"\x1b[3bx", "x", {1, 0}},                     // nothing printed yet
      {"\x1b#8\x1b[H\x1b[2K\x1b[3bx", "x", {1, 0}},  // only the alignment test printed
      {"\xE1\x85\xA0\x1b[3bx", "x", {1, 0}},         // a character of no width
  };
  for (const auto& c : cases) {
    Screen screen;
    screen.feed(c.input);
    EXPECT_EQ(top_rows(screen, 1), Lines{c.row}) << testing::PrintToString(c.input);
    EXPECT_EQ(screen.cursor(), c.cursor) << testing::PrintToString(c.input);
  }
}

// More parameters than the library has room for: the sequence is dropped up to there (before,
// the library wrote past its parameter array), and the rest reads as text.
TEST(Screen, ControlSequenceWithTooManyParametersIsDropped) {
  Screen screen;
  screen.feed("\x1b[" + std::string(40, ';') + "Tok");
  EXPECT_EQ(top_rows(screen, 1), Lines{std::string(24, ';') + "Tok"});
  screen.feed("\x1b[2;" + std::string(14, ';') + "Hx");
  EXPECT_EQ(top_rows(screen, 2), (Lines{std::string(24, ';') + "Tok", "x"}));
}

TEST(Screen, ZeroDimensionsAreTakenAsOne) {
  Screen screen(0, 0);
  EXPECT_EQ(screen.dimensions(), (Dimensions{1, 1}));
  screen.feed("abc");
  screen.resize(0, 3);
  EXPECT_EQ(screen.dimensions(), (Dimensions{1, 3}));
}

TEST(Screen, TakesAVeryLongTextRunInOneFeed) {
  Screen screen(80, 24);
  screen.feed(std::string(80 * 50000, 'a') + "\r\nend");
  const Lines lines = screen.lines();
  EXPECT_EQ(lines[22], std::string(80, 'a'));
  EXPECT_EQ(lines[23], "end");
}

}  // namespace
}  // namespace qel::terminal
