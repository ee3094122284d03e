// Random appends, resizes and reads checked against a naive model that keeps every byte and
// every size change ever made.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core/history.h"

namespace qel::core {
namespace {

class Model {
 public:
  Model(std::size_t capacity, Geometry initial) : capacity_(capacity) {
    marks_.push_back(Mark{0, initial});
  }

  void append(const std::vector<std::uint8_t>& bytes) {
    all_.insert(all_.end(), bytes.begin(), bytes.end());
  }

  Geometry resize(std::uint16_t cols, std::uint16_t rows) {
    const Geometry next{++epoch_, cols, rows};
    // Later size changes at the same position override earlier ones.
    if (marks_.back().offset == end()) marks_.pop_back();
    marks_.push_back(Mark{end(), next});
    return next;
  }

  std::uint64_t end() const { return all_.size(); }
  std::uint64_t oldest() const { return end() > capacity_ ? end() - capacity_ : 0; }

  // The marks a bounded history can still know: the one in force at the oldest byte and every
  // later one, of which at most the newest 256.
  std::pair<std::size_t, std::size_t> known_marks() const {
    const std::size_t in_force = last_at_or_before(oldest());
    const std::size_t newest_allowed =
        marks_.size() > History::kMaxMarks ? marks_.size() - History::kMaxMarks : 0;
    return {std::max(in_force, newest_allowed), marks_.size()};
  }

  std::vector<Mark> expected_marks() const {
    auto [first, last] = known_marks();
    return {marks_.begin() + static_cast<std::ptrdiff_t>(first),
            marks_.begin() + static_cast<std::ptrdiff_t>(last)};
  }

  Chunk read(std::uint64_t after, std::size_t max) const {
    const std::uint64_t start = std::max(after, oldest());
    const std::uint64_t next = std::min<std::uint64_t>(end(), start + max);
    return Chunk{start,
                 next,
                 after < oldest(),
                 {all_.begin() + static_cast<std::ptrdiff_t>(start),
                  all_.begin() + static_cast<std::ptrdiff_t>(next)}};
  }

  Frame read_frame(std::uint64_t after, std::size_t max) const {
    const std::uint64_t start = std::max(after, oldest());
    auto [first, last] = known_marks();
    std::size_t mark = std::max(first, last_at_or_before(start));
    std::size_t limit = max;
    if (mark + 1 < last) {
      limit =
          static_cast<std::size_t>(std::min<std::uint64_t>(limit, marks_[mark + 1].offset - start));
    }
    return Frame{read(after, limit), marks_[mark].geometry};
  }

 private:
  std::size_t last_at_or_before(std::uint64_t position) const {
    auto it = std::upper_bound(marks_.begin(), marks_.end(), position,
                               [](std::uint64_t p, const Mark& m) { return p < m.offset; });
    return static_cast<std::size_t>(std::prev(it) - marks_.begin());
  }

  std::size_t capacity_;
  std::uint64_t epoch_ = 0;
  std::vector<std::uint8_t> all_;
  std::vector<Mark> marks_;  // every mark ever in force, oldest first
};

// Phases vary how much output falls between size changes, so that the 256-mark limit is
// reached in some and marks only leave with evicted bytes in others.
struct Phase {
  int resize_percent;
  std::size_t largest_append;
};

TEST(HistoryModel, AgreesWithNaiveModelOverAMillionOperations) {
  constexpr std::size_t kCapacity = 4096;
  constexpr int kOperations = 1'000'000;
  constexpr int kPhaseLength = 50'000;
  const Phase phases[] = {{40, 8}, {5, 64}, {1, 200}, {20, 16}};

  std::mt19937_64 random(20240611);
  const auto below = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random);
  };
  auto history = History::with_geometry(kCapacity, 80, 24);
  Model model(kCapacity, Geometry{0, 80, 24});
  std::vector<std::uint8_t> block;
  std::size_t most_marks = 0;

  for (int op = 0; op < kOperations; ++op) {
    const Phase& phase = phases[(op / kPhaseLength) % std::size(phases)];
    const auto choice = static_cast<int>(below(100));
    if (choice < phase.resize_percent) {
      const auto cols = static_cast<std::uint16_t>(1 + below(240));
      const auto rows = static_cast<std::uint16_t>(1 + below(100));
      ASSERT_EQ(history.resize(cols, rows), model.resize(cols, rows)) << "op " << op;
    } else if (choice < 60) {
      // Now and then a block that wraps the ring or is larger than all of it.
      const bool big = below(200) == 0;
      block.resize(below((big ? 2 * kCapacity : phase.largest_append) + 1));
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t bits = random();
        std::memcpy(block.data() + i, &bits, std::min<std::size_t>(8, block.size() - i));
      }
      history.append(block);
      model.append(block);
    } else {
      // Cursors near the places where things go wrong: before and at the oldest byte, at and
      // past the end, and on either side of a mark.
      const std::uint64_t end = model.end();
      std::uint64_t after = 0;
      switch (below(5)) {
        case 0:
          after = below(end + 2);
          break;
        case 1:
          after = model.oldest() - std::min<std::uint64_t>(model.oldest(), below(3));
          break;
        case 2:
          after = end + below(2);
          break;
        default: {
          const auto& marks = history.marks();
          after = marks[below(marks.size())].offset + below(3) - 1;
          after = std::min(after, end);
        }
      }
      const std::size_t max = below(4) == 0 ? 0 : below(16) == 0 ? below(2 * kCapacity) : below(64);
      if (after > end) {
        ASSERT_EQ(history.read(after, max).message(), kCursorAhead);
        ASSERT_EQ(history.read_frame(after, max).message(), kCursorAhead);
        continue;
      }
      auto chunk = history.read(after, max);
      ASSERT_TRUE(chunk.ok());
      ASSERT_EQ(*chunk, model.read(after, max)) << "op " << op << " after " << after;
      auto frame = history.read_frame(after, max);
      ASSERT_TRUE(frame.ok());
      ASSERT_EQ(*frame, model.read_frame(after, max)) << "op " << op << " after " << after;
    }
    ASSERT_EQ(history.end(), model.end());
    ASSERT_EQ(history.oldest(), model.oldest());
    most_marks = std::max(most_marks, history.marks().size());
    if (op % 997 == 0) {
      const auto expected = model.expected_marks();
      ASSERT_TRUE(std::equal(history.marks().begin(), history.marks().end(), expected.begin(),
                             expected.end()))
          << "op " << op;
    }
  }
  EXPECT_EQ(most_marks, History::kMaxMarks) << "the mark limit was never reached";
}

}  // namespace
}  // namespace qel::core
