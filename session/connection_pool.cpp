/*
 * Runs jobs on detached threads around one mutex-guarded queue: run adds a job and wakes or starts
 * a thread, and work takes the oldest job and runs it unlocked.
 */
#include "session/connection_pool.h"

#include <thread>

namespace qel::session {

bool ConnectionPool::run(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // A woken thread lowers idle_ only once it runs, so the count is compared with the queue: one
  // idle thread and two jobs call for another thread.
  if (idle_ >= jobs_.size() || threads_ >= limit_) {
    lock.unlock();
    ready_.notify_one();
    return true;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { work(); }).detach();
  } catch (...) {
    lock.lock();
    --threads_;
    if (threads_ == 0) {
      jobs_.pop_back();
      return false;
    }
  }
  return true;
}

void ConnectionPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    ready_.wait(lock, [&] { return !jobs_.empty(); });
    --idle_;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // the connection's resources go now, not when the next job comes
    lock.lock();
  }
}

}  // namespace qel::session
