/*
 * One mutex guards the queue and the stop flag; jobs run with it released, so others can be
 * submitted meanwhile.
 */
#include "desktop/http/job_thread.h"

namespace qel::desktop {

// The thread is the last member, so all that work() uses exists before it starts.
JobThread::JobThread() : thread_([this] { work(); }) {}

JobThread::~JobThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  job_ready_.notify_one();
  thread_.join();
}

std::size_t JobThread::submit(std::function<void()> job) {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    waiting = jobs_.size();
  }
  job_ready_.notify_one();
  return waiting;
}

std::size_t JobThread::waiting() {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void JobThread::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    job_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // What the job captured is destroyed before the lock is taken again, so a destructor there may
    // call submit().
    job = nullptr;
    lock.lock();
  }
}

}  // namespace qel::desktop
