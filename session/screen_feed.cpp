/*
 * A locked queue between the threads that produce output and resizes and the one that applies
 * them. Bytes count as queued from push_output until applied, not until take, so wait_for_room
 * also sees work in progress. push_output wakes nobody: its caller must call wake afterwards,
 * while push_resize does so itself.
 */
#include "session/screen_feed.h"

namespace qel::session {

void ScreenFeed::wait_for_room() {
  std::unique_lock lock(mutex_);
  progress_.wait(lock, [&] { return queued_bytes_ <= limit_; });
}

void ScreenFeed::push_output(std::vector<std::uint8_t> bytes) {
  ScreenWork work;
  work.bytes = std::move(bytes);
  std::lock_guard lock(mutex_);
  queued_bytes_ += work.bytes.size();
  queue_.push_back(std::move(work));
  ++pushed_;
}

void ScreenFeed::wake() { work_ready_.notify_one(); }

void ScreenFeed::push_resize(std::uint16_t cols, std::uint16_t rows) {
  ScreenWork work;
  work.kind = ScreenWork::Kind::resize;
  work.cols = cols;
  work.rows = rows;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    ++pushed_;
  }
  work_ready_.notify_one();
}

std::vector<ScreenWork> ScreenFeed::take(std::size_t max_bytes) {
  std::unique_lock lock(mutex_);
  work_ready_.wait(lock, [&] { return !queue_.empty(); });
  std::vector<ScreenWork> taken;
  std::size_t bytes = 0;
  // The first item goes whatever its size, or a block above max_bytes would never leave. With a
  // maximum of 250, blocks of 100 and 200 go in two calls.
  while (!queue_.empty() && (taken.empty() || bytes + queue_.front().bytes.size() <= max_bytes)) {
    bytes += queue_.front().bytes.size();
    taken.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return taken;
}

void ScreenFeed::applied(const std::vector<ScreenWork>& work) {
  std::size_t bytes = 0;
  for (const auto& item : work) bytes += item.bytes.size();
  {
    std::lock_guard lock(mutex_);
    queued_bytes_ -= bytes;
    applied_count_ += work.size();
  }
  progress_.notify_all();
}

void ScreenFeed::wait_applied() {
  std::unique_lock lock(mutex_);
  // Fixed once, so that items pushed during the wait do not prolong it.
  const std::uint64_t target = pushed_;
  progress_.wait(lock, [&] { return applied_count_ >= target; });
}

std::size_t ScreenFeed::pending_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

}  // namespace qel::session
