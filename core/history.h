#pragma once
// The recent output of a session: a fixed-capacity ring of the newest bytes, the count of every
// byte ever produced, and the marks that record at which output position the terminal size
// changed. Positions count bytes since the keeper started; they and the geometry epochs only
// grow.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace qel::core {

inline constexpr std::string_view kCursorAhead = "cursor is ahead of session output";

// The terminal size under which output was produced. Epoch 0 is the size the history was
// created with; every resize makes the next epoch.
struct Geometry {
  std::uint64_t epoch = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// Bytes from a cursor. `gap` says the cursor lay before the oldest retained byte, so the output
// between the cursor and `start` is lost to this reader. Always next == start + data.size().
struct Chunk {
  std::uint64_t start = 0;
  std::uint64_t next = 0;
  bool gap = false;
  std::vector<std::uint8_t> data;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// A chunk that never spans a change of terminal size, with the geometry of all its bytes.
struct Frame {
  Chunk chunk;
  Geometry geometry;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// From `offset` on, output was produced under `geometry`, until the next mark.
struct Mark {
  std::uint64_t offset = 0;
  Geometry geometry;
  friend bool operator==(const Mark&, const Mark&) = default;
};

// Not thread-safe; the owner serialises every call.
class History {
 public:
  static constexpr std::size_t kMaxMarks = 256;

  // A capacity of 0 is a programming error: throws std::invalid_argument.
  static History with_geometry(std::size_t capacity, std::uint16_t cols, std::uint16_t rows);

  History(History&&) noexcept = default;
  History& operator=(History&&) noexcept = default;
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Retains the bytes (only the newest `capacity` of them survive) and counts them all.
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view bytes);

  // At most `max` bytes from the cursor `after`, or kCursorAhead when `after` is beyond end().
  // A cursor before oldest() reads from oldest() with gap set.
  Result<Chunk> read(std::uint64_t after, std::size_t max) const;
  // As read, but stopping at the next size change; labelled with the geometry in force.
  Result<Frame> read_frame(std::uint64_t after, std::size_t max) const;

  // Starts the next geometry epoch at the current end (also for an unchanged size).
  Geometry resize(std::uint16_t cols, std::uint16_t rows);

  Geometry geometry() const { return marks_.back().geometry; }
  // The position of the oldest retained byte.
  std::uint64_t oldest() const { return end_ - retained(); }
  // The position just after the newest byte: the count of all bytes ever appended.
  std::uint64_t end() const { return end_; }
  std::size_t capacity() const { return capacity_; }
  // Oldest first; never empty, at most kMaxMarks, offsets and epochs strictly increasing.
  const std::deque<Mark>& marks() const { return marks_; }

  // Drops marks that no retained byte needs, then the oldest beyond kMaxMarks. Run by append
  // and resize.
  void prune();

 private:
  History(std::size_t capacity, Geometry initial);
  std::size_t retained() const;
  void copy_out(std::uint64_t position, std::size_t count, std::uint8_t* out) const;

  std::unique_ptr<std::uint8_t[]> ring_;  // the byte at position p lives at p % capacity_
  std::size_t capacity_ = 0;
  std::uint64_t end_ = 0;
  std::deque<Mark> marks_;
};

}  // namespace qel::core
