/*
 * Keeps the newest output bytes in a ring and answers reads by absolute position, so a reader's
 * cursor keeps its meaning after the bytes behind it are overwritten. append and resize are the
 * writers: one moves the end, the other adds a size mark, and both then run prune, which trims the
 * marks to what the ring still holds. read clamps the cursor and copies through copy_out, while
 * read_frame first shortens the request at the next mark and then goes through read.
 */
#include "core/history.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qel::core {

History History::with_geometry(std::size_t capacity, std::uint16_t cols, std::uint16_t rows) {
  if (capacity == 0) throw std::invalid_argument("history capacity must be at least 1");
  return History(capacity, Geometry{0, cols, rows});
}

History::History(std::size_t capacity, Geometry initial)
    : ring_(new std::uint8_t[capacity]), capacity_(capacity) {
  marks_.push_back(Mark{0, initial});
}

std::size_t History::retained() const {
  return end_ < capacity_ ? static_cast<std::size_t>(end_) : capacity_;
}

void History::append(std::string_view bytes) {
  append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void History::append(std::span<const std::uint8_t> bytes) {
  // Of a block longer than the ring only its newest `capacity_` bytes can survive.
  const std::size_t skip = bytes.size() > capacity_ ? bytes.size() - capacity_ : 0;
  // Skipped bytes still use up positions, so a byte's slot follows from its position alone. With
  // capacity 8, end_ at 6 and five new bytes, two go to slots 6 and 7, three wrap round to slot 0,
  // and end_ becomes 11.
  const std::uint64_t first = end_ + skip;
  std::size_t index = static_cast<std::size_t>(first % capacity_);
  std::size_t left = bytes.size() - skip;
  const std::uint8_t* from = bytes.data() + skip;
  while (left > 0) {
    const std::size_t run = std::min(left, capacity_ - index);
    std::memcpy(ring_.get() + index, from, run);
    from += run;
    left -= run;
    index = 0;
  }
  end_ += bytes.size();
  prune();
}

void History::copy_out(std::uint64_t position, std::size_t count, std::uint8_t* out) const {
  std::size_t index = static_cast<std::size_t>(position % capacity_);
  while (count > 0) {
    const std::size_t run = std::min(count, capacity_ - index);
    std::memcpy(out, ring_.get() + index, run);
    out += run;
    count -= run;
    index = 0;
  }
}

Result<Chunk> History::read(std::uint64_t after, std::size_t max) const {
  if (after > end_) return fail(std::string(kCursorAhead));
  const std::uint64_t first = oldest();
  const std::uint64_t start = std::max(after, first);
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(max, end_ - start));
  Chunk chunk;
  chunk.start = start;
  chunk.next = start + count;
  chunk.gap = after < first;
  chunk.data.resize(count);
  copy_out(start, count, chunk.data.data());
  return chunk;
}

Result<Frame> History::read_frame(std::uint64_t after, std::size_t max) const {
  if (after > end_) return fail(std::string(kCursorAhead));
  const std::uint64_t start = std::max(after, oldest());
  // The last mark at or before start; the first one when the count limit dropped all such.
  auto following = std::upper_bound(marks_.begin(), marks_.end(), start,
                                    [](std::uint64_t at, const Mark& m) { return at < m.offset; });
  auto mark = following == marks_.begin() ? marks_.begin() : std::prev(following);
  if (following == mark) ++following;
  std::size_t limit = max;
  if (following != marks_.end()) {
    // With marks at 0 and 100, a start of 90 and a max of 50 give a limit of 10.
    limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, following->offset - start));
  }
  auto chunk = read(after, limit);
  if (!chunk) return chunk.error();
  return Frame{std::move(*chunk), mark->geometry};
}

Geometry History::resize(std::uint16_t cols, std::uint16_t rows) {
  // The epoch is computed before the pop below, so the number of a replaced mark is not issued
  // again.
  const Geometry next{marks_.back().geometry.epoch + 1, cols, rows};
  // A mark that never covered a byte is replaced.
  if (marks_.back().offset == end_) marks_.pop_back();
  marks_.push_back(Mark{end_, next});
  prune();
  return next;
}

void History::prune() {
  // The front mark goes only once its successor also starts at or before the oldest byte; until
  // then it still describes that byte.
  const std::uint64_t first = oldest();
  while (marks_.size() >= 2 && marks_[1].offset <= first) marks_.pop_front();
  while (marks_.size() > kMaxMarks) marks_.pop_front();
}

}  // namespace qel::core
