#pragma once
// Output on its way from the pseudo-terminal reader to the screen thread. The reader appends
// each block to the history and queues it here; the screen thread applies the queue to the
// screen in order. Resizes travel in the same queue, so the screen sees output and size
// changes in exactly the history's order.
//
// The queue is bounded: once the screen is more than `limit` bytes behind, the reader waits
// (and with it the program, whose pseudo-terminal fills up). Nothing is dropped.
//
// A `screen` request calls wait_applied() first: it answers only once everything queued
// before the call has reached the screen.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace qel::session {

struct ScreenWork {
  enum class Kind { output, resize } kind = Kind::output;
  std::vector<std::uint8_t> bytes;  // output
  std::uint16_t cols = 0;           // resize
  std::uint16_t rows = 0;
};

class ScreenFeed {
 public:
  static constexpr std::size_t kDefaultLimit = 4 * 1024 * 1024;

  explicit ScreenFeed(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  ScreenFeed(const ScreenFeed&) = delete;
  ScreenFeed& operator=(const ScreenFeed&) = delete;

  // The reader, before it takes the history lock: waits while more than the limit is queued.
  void wait_for_room();
  // Queue output or a resize. Callers hold the history lock, which orders these with the
  // history's own appends and geometry marks. Output is copied by the caller beforehand and
  // the screen thread woken afterwards (wake), so the lock is held for neither.
  void push_output(std::vector<std::uint8_t> bytes);
  void push_resize(std::uint16_t cols, std::uint16_t rows);
  void wake();

  // The screen thread: waits for work and takes up to `max_bytes` of it (at least one item).
  std::vector<ScreenWork> take(std::size_t max_bytes);
  // The screen thread, once the work taken has been applied.
  void applied(const std::vector<ScreenWork>& work);

  // Waits until everything queued before the call has been applied to the screen.
  void wait_applied();

  // Bytes queued and not yet applied.
  std::size_t pending_bytes() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;  // the screen thread waits for work
  std::condition_variable progress_;    // the reader waits for room, requests for the screen
  std::deque<ScreenWork> queue_;
  std::size_t queued_bytes_ = 0;     // in the queue or taken and not yet applied
  std::uint64_t pushed_ = 0;         // items ever queued
  std::uint64_t applied_count_ = 0;  // items ever applied
};

}  // namespace qel::session
