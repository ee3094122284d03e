#include "desktop/http/blocking_pool.h"

#include <malloc.h>

#include <thread>

namespace qel::desktop {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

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
  --threads_;
  // A thread left over from a burst ends: give what the burst freed back to the system, once
  // in a while (a trim walks every arena, each under its lock). Also while other jobs run: an
  // open page keeps a long poll on the pool nearly all the time, and a trim that waited for a
  // quiet pool never came, so a burst's memory stayed for good.
  const auto now = std::chrono::steady_clock::now();
  const bool trim = !stopping_ && now - last_trim_ >= kTrimEvery;
  if (trim) last_trim_ = now;
  quiet_.notify_all();
  if (trim) {
    lock.unlock();
    ::malloc_trim(0);
  }
}

}  // namespace qel::desktop
