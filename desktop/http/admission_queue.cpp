#include "desktop/http/admission_queue.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "desktop/http/thread_arena.h"

namespace qel::desktop {
namespace {

// A free thread takes at least this many, and otherwise its share of all that wait among the
// free threads, so that a burst is spread over them while each pass serves many connections.
constexpr std::size_t SMALLEST_TAKE = 64;

}  // namespace

AdmissionQueue::AdmissionQueue(std::size_t threads, Admit admit) : admit_(std::move(admit)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
    threads_.emplace_back([this, i] {
      take_an_arena_now();
      work(i);
    });
  }
}

AdmissionQueue::~AdmissionQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  added_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  for (int fd : waiting_) ::close(fd);
}

void AdmissionQueue::add(std::vector<int> connections) {
  {
    std::lock_guard lock(mutex_);
    waiting_.insert(waiting_.end(), connections.begin(), connections.end());
  }
  added_.notify_one();
}

std::size_t AdmissionQueue::unadmitted() {
  std::lock_guard lock(mutex_);
  return waiting_.size() + admitting_;
}

void AdmissionQueue::when_fewer_than(std::size_t count, std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() + admitting_ >= count) {
      waiters_.push_back({count, std::move(then)});
      return;
    }
  }
  then();
}

void AdmissionQueue::work(std::size_t thread) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    added_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    // Its share among the threads that are free now: all that waits while the others are busy.
    const std::size_t share = (waiting_.size() + idle_ - 1) / idle_;
    --idle_;
    const std::size_t take = std::min(waiting_.size(), std::max(SMALLEST_TAKE, share));
    // The oldest first.
    std::vector<int> taken(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(take));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(take));
    admitting_ += take;
    // More wait: another free thread may take its share meanwhile.
    if (!waiting_.empty()) added_.notify_one();
    lock.unlock();
    admit_(thread, taken);
    lock.lock();
    admitting_ -= take;
    std::vector<std::function<void()>> due;
    const std::size_t left = waiting_.size() + admitting_;
    std::erase_if(waiters_, [&](Waiter& waiter) {
      if (left >= waiter.count) return false;
      due.push_back(std::move(waiter.then));
      return true;
    });
    if (due.empty()) continue;
    lock.unlock();
    for (auto& then : due) then();
    lock.lock();
  }
}

}  // namespace qel::desktop
