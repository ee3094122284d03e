#include "desktop/http/blocking_pool.h"

#include <thread>

#include "desktop/http/free_memory.h"

namespace qel::desktop {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_limit, std::function<void()> trim)
    : idle_limit_(idle_limit),
      trim_(trim ? std::move(trim) : std::function<void()>(give_back_free_memory)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  job_ready_.notify_all();
  quiet_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    job_ready_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { work(); }).detach();
}

void BlockingPool::drain() {
  std::unique_lock lock(mutex_);
  quiet_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      bool woke =
          job_ready_.wait_for(lock, idle_limit_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woke || jobs_.empty()) break;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && jobs_.empty()) quiet_.notify_all();
  }
  // A thread left over from a burst ends: give what the burst freed back to the system, once
  // in a while (a trim walks every arena, each under its lock). Also while other jobs run: an
  // open page keeps a long poll on the pool nearly all the time, and a trim that waited for a
  // quiet pool never came, so a burst's memory stayed for good. The thread trims before it
  // counts itself out, so that nothing of the pool's runs once the pool is gone.
  const auto now = std::chrono::steady_clock::now();
  if (!stopping_ && now - last_trim_ >= kTrimEvery) {
    last_trim_ = now;
    lock.unlock();
    trim_();
    lock.lock();
  }
  // Whatever the trim, the pad at the top of this thread's arena goes back: a trim leaves the
  // other arenas' tops alone, and this arena may serve nothing more for long.
  if (!stopping_) {
    lock.unlock();
    give_back_this_threads_top();
    lock.lock();
  }
  --threads_;
  quiet_.notify_all();
}

}  // namespace qel::desktop
