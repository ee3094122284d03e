/*
 * Feeds blocks of terminal bytes to a SequenceScanner and checks three results together: how many
 * bytes at the block's end scan() keeps back, which sequences found() points out, and whether
 * inside_sequence() says the block ended within one. Two tables cover single blocks, each case
 * with a new scanner because state carries over from one scan to the next. The tests after them
 * pass several blocks through one scanner, and there the caller must put the held bytes at the
 * front of the next block.
 */
#include "terminal/sequence_scanner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qel::terminal {
namespace {

struct HeldCase {
  const char* name;
  std::string bytes;
  // Counted from the end of the block: "x\x1b[1;3" holds 5, the ESC and the four bytes after it,
  // but not the x.
  std::size_t held;
};

// GoogleTest picks this overload up through the parameter's namespace, so a failure shows the case
// name instead of raw control bytes.
void PrintTo(const HeldCase& held_case, std::ostream* out) { *out << held_case.name; }

class Held : public testing::TestWithParam<HeldCase> {};

TEST_P(Held, KeepsBackOnlyTheUnfinishedEnd) {
  SequenceScanner boundary;
  EXPECT_EQ(boundary.scan(GetParam().bytes), GetParam().held);
  // An open string is dropped as it comes, not held.
  const bool open_string = GetParam().bytes.find_first_of("]P") != std::string::npos &&
                           GetParam().bytes.back() != '\x07' && GetParam().bytes.back() != '\\' &&
                           GetParam().bytes.back() != 'B';
  // A sequence that is held whole does not count as being inside one, since it will be scanned
  // again from its ESC. The expectation is worked out from the bytes alone, so a new case with ']'
  // or 'P' in plain text, or an open string ending in 'B', would get the wrong one.
  EXPECT_EQ(boundary.inside_sequence(), open_string);
}

// Controls such as CR and LF do not finish a control sequence, so "\x1b[1\r\n" holds all 5 bytes,
// while \x18 cancels it and nothing is held. Within a string only the ESC that may begin its
// terminator is held, with any ignored bytes after it: ESC, \x01 and LF make 3. The "B" stands in
// a literal of its own because it would otherwise be read as a hex digit of \x1b.
INSTANTIATE_TEST_SUITE_P(
    SequenceScanner, Held,
    testing::Values(HeldCase{"plain_text", "abc", 0}, HeldCase{"first_of_two_bytes", "ab\xC3", 1},
                    HeldCase{"two_of_three_bytes", "\xE7\x95", 2},
                    HeldCase{"three_of_four_bytes", "x\xF0\x9F\x98", 3},
                    HeldCase{"whole_character", "\xE7\x95\x8C", 0},
                    HeldCase{"stray_continuation", "a\x80", 0}, HeldCase{"lone_escape", "x\x1b", 1},
                    HeldCase{"escape_with_intermediate", "\x1b(", 2},
                    HeldCase{"finished_escape", "\x1b(B", 0},
                    HeldCase{"open_control_sequence", "x\x1b[1;3", 5},
                    HeldCase{"control_inside_sequence", "\x1b[1\r\n", 5},
                    HeldCase{"finished_control_sequence", "x\x1b[1;31m", 0},
                    HeldCase{"cancelled_sequence", "\x1b[1;3\x18", 0},
                    HeldCase{"open_string", "ab\x1b]0;title", 0},
                    HeldCase{"string_ended_by_bell", "\x1b]0;title\x07", 0},
                    HeldCase{"string_ended_by_st", "\x1b]0;t\x1b\\", 0},
                    HeldCase{"string_before_its_st", "\x1b]0;t\x1b", 1},
                    HeldCase{"string_escape_with_ignored_bytes", "\x1b]0;t\x1b\x01\n", 3},
                    HeldCase{"escape_ending_a_string",
                             "\x1b]0;t\x1b"
                             "B",
                             0},
                    HeldCase{"open_device_string", "\x1bP$q", 0},
                    HeldCase{"sequence_after_text_with_utf8", "\xC3\xA9\x1b[", 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct FoundCase {
  const char* name;
  std::string bytes;
  // Offsets count from the start of the block and end is one past the last byte: in "a\x1b[5b" the
  // repeat is {1, 5}.
  std::vector<SequenceScanner::Sequence> found;
};

void PrintTo(const FoundCase& found_case, std::ostream* out) { *out << found_case.name; }

class Found : public testing::TestWithParam<FoundCase> {};

TEST_P(Found, PointsOutRepeatsAndAlignmentTests) {
  SequenceScanner scanner;
  scanner.scan(GetParam().bytes);
  const auto& found = scanner.found();
  // Must stop the test on a mismatch, as the loop indexes both lists by the same i.
  ASSERT_EQ(found.size(), GetParam().found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].begin, GetParam().found[i].begin) << i;
    EXPECT_EQ(found[i].end, GetParam().found[i].end) << i;
    EXPECT_EQ(found[i].kind, GetParam().found[i].kind) << i;
  }
}

using Kind = SequenceScanner::Sequence::Kind;

// Colons count as separators too. In the overflow case the colon and 15 semicolons make 16, the
// last at offset 20, so the sequence ends at 21 and the final "m" stays outside it. A string's
// range includes its terminator, be it BEL, ESC backslash, \x18 or \x1a, but an ESC that starts
// another sequence belongs to that one: the last string ends at 20, where the repeat begins.
INSTANTIATE_TEST_SUITE_P(
    SequenceScanner, Found,
    testing::Values(
        FoundCase{"repeat", "a\x1b[5b", {{1, 5, Kind::kRepeat}}},
        FoundCase{"repeat_without_count", "\x1b[b", {{0, 3, Kind::kRepeat}}},
        FoundCase{"repeat_with_control_inside", "\x1b[1\nb", {{0, 5, Kind::kRepeat}}},
        FoundCase{"repeat_after_escape_intermediates", "\x1b&[b", {{0, 4, Kind::kRepeat}}},
        FoundCase{"repeat_past_ignored_bytes", "\x1b&\xFE\x7F&[1b", {{0, 8, Kind::kRepeat}}},
        FoundCase{"leader_after_parameters_is_invalid", "\x1b[1?b", {}},
        FoundCase{"fifteen_separators_fit", "\x1b[" + std::string(15, ';') + "H", {}},
        FoundCase{
            "style", "a\x1b[1;38:2:1:2:3mb\x1b[m", {{1, 16, Kind::kStyle}, {17, 20, Kind::kStyle}}},
        FoundCase{"private_style_is_kept", "\x1b[>4;1m\x1b[1 m", {}},
        FoundCase{"sixteenth_separator_overflows",
                  "a\x1b[1:2" + std::string(15, ';') + "m",
                  {{1, 21, Kind::kTooManyParameters}}},
        FoundCase{"private_b_is_no_repeat", "\x1b[?5b\x1b[1 b\x1b b", {}},
        FoundCase{"alignment_test", "x\x1b#8y", {{1, 4, Kind::kAlignmentTest}}},
        FoundCase{"other_hash_sequences",
                  "\x1b#3\x1b(8\x1b"
                  "8",
                  {}},
        FoundCase{"inside_a_string", "\x1b]0;[5b#8\x07", {{0, 10, Kind::kString}}},
        FoundCase{"after_a_string",
                  "\x1b]0;t\x07\x1b[2b\x1b#8",
                  {{0, 6, Kind::kString}, {6, 10, Kind::kRepeat}, {10, 13, Kind::kAlignmentTest}}},
        FoundCase{"every_kind_of_string",
                  "\x1bPq\x1b\\\x1bXa\x07\x1b^b\x18\x1b_c\x1a\x1b]d\x1b[1b",
                  {{0, 5, Kind::kString},
                   {5, 9, Kind::kString},
                   {9, 13, Kind::kString},
                   {13, 17, Kind::kString},
                   {17, 20, Kind::kString},
                   {20, 24, Kind::kRepeat}}},
        FoundCase{"escape_and_nul_before_st",
                  std::string("\x1b]\x1b\x00\\x", 6),
                  {{0, 5, Kind::kString}}},
        FoundCase{"sos_after_intermediate_is_no_string", "\x1b(X", {}},
        FoundCase{"unfinished_is_not_found", "\x1b[3", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SequenceScanner, HeldBytesScannedAgainWithTheNextBlock) {
  SequenceScanner boundary;
  const std::string first = "text\x1b[1;3";
  const std::size_t held = boundary.scan(first);
  ASSERT_EQ(held, 5u);
  // The 5 held bytes and the new ones join into "\x1b[1;31m" followed by text, so nothing is left
  // over.
  EXPECT_EQ(boundary.scan(first.substr(first.size() - held) + "1mmore"), 0u);
  EXPECT_FALSE(boundary.inside_sequence());
}

TEST(SequenceScanner, StringAcrossBlocksIsDroppedPieceByPiece) {
  SequenceScanner scanner;
  EXPECT_EQ(scanner.scan("ab\x1b]0;ti"), 0u);
  ASSERT_EQ(scanner.found().size(), 1u);
  EXPECT_EQ(scanner.found()[0].begin, 2u);
  EXPECT_EQ(scanner.found()[0].end, 8u);
  EXPECT_TRUE(scanner.inside_sequence());
  // The ESC may be half of the terminator, so it is held and left out of the range, which ends at
  // 3. The next block repeats it, and the string's last piece is then the two bytes ESC and
  // backslash.
  EXPECT_EQ(scanner.scan("tle\x1b"), 1u);
  ASSERT_EQ(scanner.found().size(), 1u);
  EXPECT_EQ(scanner.found()[0].begin, 0u);
  EXPECT_EQ(scanner.found()[0].end, 3u);
  EXPECT_EQ(scanner.scan("\x1b\\more"), 0u);
  ASSERT_EQ(scanner.found().size(), 1u);
  EXPECT_EQ(scanner.found()[0].end, 2u);
  EXPECT_FALSE(scanner.inside_sequence());
}

TEST(SequenceScanner, StyleBegunInAnEarlierBlockIsLeftToTheParser) {
  SequenceScanner scanner;
  // With the ESC and '[' the sequence is two bytes longer than kMaxHeld, so it is let go instead
  // of held.
  EXPECT_EQ(scanner.scan("\x1b[" + std::string(SequenceScanner::kMaxHeld, '1')), 0u);
  scanner.scan("1mx\x1b[b");
  // Only the repeat is listed: the "m" ends a sequence whose start lies in the previous block,
  // where no offset into this one can point.
  ASSERT_EQ(scanner.found().size(), 1u);
  EXPECT_EQ(scanner.found()[0].kind, Kind::kRepeat);
}

TEST(SequenceScanner, SequenceLongerThanTheLimitPassesThrough) {
  SequenceScanner boundary;
  EXPECT_EQ(boundary.scan("\x1b[" + std::string(SequenceScanner::kMaxHeld, '1')), 0u);
  EXPECT_TRUE(boundary.inside_sequence());
  EXPECT_EQ(boundary.scan("2222"), 0u);
  EXPECT_TRUE(boundary.inside_sequence());
  // The "H" finishes the long sequence, and holding works again for the next one, whose two bytes
  // are kept back.
  EXPECT_EQ(boundary.scan("H"
                          "after\x1b["),
            2u);
  EXPECT_FALSE(boundary.inside_sequence());
}

}  // namespace
}  // namespace qel::terminal
