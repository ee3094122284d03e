/*
 * Checks the byte history with small hand-computed cases: what a read returns once bytes are
 * evicted, and which geometry each stretch of output carries. produce() appends bytes whose values
 * follow from their positions, and chunk() rebuilds the expected slice from two positions, so
 * content is checked along with bounds. A mark pairs an offset with the geometry that starts
 * there; read() ignores marks, while read_frame() stops at the next one. The order of produce()
 * and resize() calls matters, because it fixes the offset of each mark.
 */
#include "core/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace qel::core {
namespace {

// The byte produced at position p, so that any read can be checked by its positions alone.
std::uint8_t byte_at(std::uint64_t p) { return static_cast<std::uint8_t>(p * 7 % 251); }

// Covers the half-open range from `from` up to but excluding `to`, so equal positions give an
// empty vector. Values repeat only after 251 positions, so a read that is off by a few bytes fails
// the comparison.
std::vector<std::uint8_t> produced(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t p = from; p < to; ++p) bytes.push_back(byte_at(p));
  return bytes;
}

// Starts at the current end(), so successive calls continue one position sequence and byte_at()
// holds for every retained byte.
void produce(History& history, std::uint64_t count) {
  history.append(produced(history.end(), history.end() + count));
}

// next is one past the last byte and serves as the cursor of the following read; with start equal
// to next the chunk is empty but still carries a position.
Chunk chunk(std::uint64_t start, std::uint64_t next, bool gap) {
  return Chunk{start, next, gap, produced(start, next)};
}

// The initial geometry is itself a mark at offset 0, so a size is known before any output. Cursor
// 0 equals the end and reads as empty, whereas cursor 1 lies past it and is an error.
TEST(History, StartsEmptyAtEpochZero) {
  auto history = History::with_geometry(16, 80, 24);
  EXPECT_EQ(history.geometry(), (Geometry{0, 80, 24}));
  EXPECT_EQ(history.marks(), (std::deque<Mark>{{0, {0, 80, 24}}}));
  EXPECT_EQ(*history.read(0, 100), chunk(0, 0, false));
  EXPECT_EQ(history.read(1, 100).message(), kCursorAhead);
  EXPECT_EQ(history.read_frame(1, 100).message(), kCursorAhead);
}

TEST(History, RefusesCapacityZero) {
  EXPECT_THROW(History::with_geometry(0, 80, 24), std::invalid_argument);
}

// One read from a history filled block by block. The block sizes matter as well as their sum,
// since a block may fill the ring exactly or exceed it.
struct ReadCase {
  const char* name;
  std::size_t capacity;
  std::vector<std::uint64_t> appends;  // block sizes, in order
  std::uint64_t after;
  std::size_t max;
  Chunk expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class HistoryRead : public testing::TestWithParam<ReadCase> {};

TEST_P(HistoryRead, ReturnsRetainedBytesFromCursor) {
  const auto& c = GetParam();
  auto history = History::with_geometry(c.capacity, 80, 24);
  for (auto size : c.appends) produce(history, size);
  auto read = history.read(c.after, c.max);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, c.expected);
  auto frame = history.read_frame(c.after, c.max);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->chunk, c.expected) << "one geometry: a frame reads like a chunk";
}

constexpr std::size_t kMiB = 1'048'576;

// The oldest position is the total appended minus the capacity, or 0 if nothing was evicted.
// Blocks of 2 and 21 in a ring of 8 end at 23, so the oldest is 15 and a cursor of 0 moves up to
// 15 with a gap. A gap needs a cursor strictly below the oldest, and it is reported even when max
// is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryRead,
    testing::Values(
        ReadCase{"evicted_prefix_reports_gap",
                 kMiB,
                 {8192, kMiB + 10 - 8192},
                 0,
                 16384,
                 chunk(10, 16394, true)},
        ReadCase{
            "cursor_at_oldest_has_no_gap", kMiB, {kMiB + 10}, 10, 16384, chunk(10, 16394, false)},
        ReadCase{"cursor_at_end_is_empty", 16, {5, 30}, 35, 100, chunk(35, 35, false)},
        ReadCase{"max_zero_before_oldest", 16, {40}, 3, 0, chunk(24, 24, true)},
        ReadCase{"max_zero_inside", 16, {40}, 30, 0, chunk(30, 30, false)},
        ReadCase{"read_across_ring_wrap", 8, {3, 5, 7}, 7, 100, chunk(7, 15, false)},
        ReadCase{"max_cuts_read", 8, {3, 5, 7}, 9, 4, chunk(9, 13, false)},
        ReadCase{"block_larger_than_ring_keeps_newest", 8, {2, 21}, 0, 100, chunk(15, 23, true)},
        ReadCase{"block_exactly_ring", 8, {3, 8}, 3, 100, chunk(3, 11, false)},
        ReadCase{"capacity_one", 1, {1, 1, 1}, 1, 100, chunk(2, 3, true)}),
    [](const auto& info) { return std::string(info.param.name); });

// The resize at position 100 splits the output: a frame from 40 ends at 100 although max allows
// far more, and a frame from exactly 100 already has the new size. At the end, 150, the frame is
// empty but still carries the current geometry.
TEST(History, FramesSplitAtResize) {
  auto history = History::with_geometry(1024, 80, 24);
  produce(history, 100);
  EXPECT_EQ(history.resize(100, 30), (Geometry{1, 100, 30}));
  produce(history, 50);

  EXPECT_EQ(*history.read_frame(0, 16384), (Frame{chunk(0, 100, false), {0, 80, 24}}));
  EXPECT_EQ(*history.read_frame(100, 16384), (Frame{chunk(100, 150, false), {1, 100, 30}}));
  EXPECT_EQ(*history.read_frame(40, 16384), (Frame{chunk(40, 100, false), {0, 80, 24}}));
  EXPECT_EQ(*history.read_frame(150, 16384), (Frame{chunk(150, 150, false), {1, 100, 30}}));
  EXPECT_EQ(*history.read(0, 16384), chunk(0, 150, false));
}

// Two marks at one offset would leave the earlier one with no bytes, so the later resize takes its
// place. The epoch still counts both: two resizes at offset 0 give epoch 2, two more at offset 10
// give epoch 4.
TEST(History, ResizeWithoutOutputReplacesItsMark) {
  auto history = History::with_geometry(1024, 80, 24);
  history.resize(90, 30);
  EXPECT_EQ(history.resize(100, 40), (Geometry{2, 100, 40}));
  EXPECT_EQ(history.marks(), (std::deque<Mark>{{0, {2, 100, 40}}}));

  produce(history, 10);
  history.resize(90, 30);
  history.resize(100, 40);
  EXPECT_EQ(history.marks(), (std::deque<Mark>{{0, {2, 100, 40}}, {10, {4, 100, 40}}}));
  produce(history, 5);
  EXPECT_EQ(history.read_frame(10, 100)->geometry, (Geometry{4, 100, 40}));
}

TEST(History, ResizeToSameSizeAdvancesEpoch) {
  auto history = History::with_geometry(1024, 80, 24);
  produce(history, 1);
  EXPECT_EQ(history.resize(80, 24), (Geometry{1, 80, 24}));
  EXPECT_EQ(history.geometry(), (Geometry{1, 80, 24}));
}

// The mark in force at the oldest byte must survive even when its offset is below that byte. With
// the end at 31 and 16 bytes kept, the oldest is 15, so the mark at 14 stays and the one at 10
// goes.
TEST(History, MarkBecomesFirstOnceEarlierBytesAreEvicted) {
  auto history = History::with_geometry(16, 80, 24);
  produce(history, 10);
  history.resize(100, 30);
  produce(history, 4);
  history.resize(120, 40);
  produce(history, 12);  // end 26, oldest 10: the epoch-0 bytes are gone
  EXPECT_EQ(history.oldest(), 10u);
  EXPECT_EQ(history.marks().front(), (Mark{10, {1, 100, 30}}));
  EXPECT_EQ(*history.read_frame(0, 100), (Frame{chunk(10, 14, true), {1, 100, 30}}));

  produce(history, 5);  // oldest 15, inside epoch 2: the epoch-1 mark is no longer needed
  EXPECT_EQ(history.marks(), (std::deque<Mark>{{14, {2, 120, 40}}}));
  EXPECT_EQ(*history.read_frame(3, 100), (Frame{chunk(15, 31, true), {2, 120, 40}}));
}

// 300 size changes, one byte of output under each, all retained.
class ManyMarks : public testing::Test {
 protected:
  // Resize i happens at offset i and yields epoch i, so offset, epoch and cols agree in every mark
  // but the initial one.
  void SetUp() override {
    for (int i = 1; i <= 300; ++i) {
      produce(history, 1);
      history.resize(static_cast<std::uint16_t>(i), 24);
    }
    produce(history, 1);
  }
  History history = History::with_geometry(4096, 80, 24);
};

// The initial mark and 300 resizes make 301 marks; dropping the oldest 45, epochs 0 to 44, leaves
// 45 to 300.
TEST_F(ManyMarks, KeepsTheNewest256) {
  ASSERT_EQ(history.marks().size(), History::kMaxMarks);
  EXPECT_EQ(history.marks().front(), (Mark{45, {45, 45, 24}}));
  EXPECT_EQ(history.marks().back(), (Mark{300, {300, 300, 24}}));
}

TEST_F(ManyMarks, BytesBeforeFirstMarkTakeItsGeometry) {
  // Bytes 0 to 44 lost their own geometry; they read under the first remaining mark, up to the
  // second one.
  EXPECT_EQ(*history.read_frame(0, 1000), (Frame{chunk(0, 46, false), {45, 45, 24}}));
  EXPECT_EQ(*history.read_frame(46, 1000), (Frame{chunk(46, 47, false), {46, 46, 24}}));
}

// The outputs add up to 105 bytes, so a ring of 64 starts at 41, under the mark at 23. The walk
// reads 41 to 48, then only 48 to 53 because a mark sits at 53. The zero-length outputs make
// several resizes share an offset, which skips epochs but must not produce a stalled or mixed
// frame.
TEST(History, FrameWalkNeverCrossesSizeChange) {
  auto history = History::with_geometry(64, 80, 24);
  const std::vector<std::uint64_t> outputs = {5, 0, 17, 1, 30, 0, 0, 9, 40};
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    produce(history, outputs[i]);
    history.resize(static_cast<std::uint16_t>(81 + i), 24);
  }
  produce(history, 3);

  std::vector<std::uint8_t> joined;
  std::uint64_t cursor = 0;
  std::uint64_t last_epoch = 0;
  bool first = true;
  while (cursor < history.end()) {
    auto frame = history.read_frame(cursor, 7);
    ASSERT_TRUE(frame.ok());
    const auto& marks = history.marks();
    // The frame lies inside the span of exactly the mark whose geometry it carries.
    auto mark = std::find_if(marks.begin(), marks.end(),
                             [&](const Mark& m) { return m.geometry == frame->geometry; });
    ASSERT_NE(mark, marks.end());
    // The first mark is exempt because it may also cover bytes before its offset, once their own
    // marks are dropped.
    if (mark != marks.begin()) {
      EXPECT_GE(frame->chunk.start, mark->offset);
    }
    if (std::next(mark) != marks.end()) {
      EXPECT_LE(frame->chunk.next, std::next(mark)->offset);
    }
    EXPECT_TRUE(first || frame->geometry.epoch >= last_epoch);
    // Only the first read starts below the oldest byte; each later cursor comes from the previous
    // frame and must continue without a gap.
    EXPECT_EQ(frame->chunk.gap, first);
    joined.insert(joined.end(), frame->chunk.data.begin(), frame->chunk.data.end());
    last_epoch = frame->geometry.epoch;
    cursor = frame->chunk.next;
    first = false;
  }
  EXPECT_EQ(joined, produced(history.oldest(), history.end()));
}

}  // namespace
}  // namespace qel::core
