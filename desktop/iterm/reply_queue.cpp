/*
 * Both sides wait on one condition variable under one mutex, so each state change notifies all
 * waiters and each waiter rechecks its own condition.
 */
#include "desktop/iterm/reply_queue.h"

namespace qel::desktop {

bool ReplyQueue::put(nlohmann::json value) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return consumer_closed_ || values_.size() < capacity_; });
  if (consumer_closed_) return false;
  values_.push_back(std::move(value));
  changed_.notify_all();
  return true;
}

void ReplyQueue::close_producer() {
  std::lock_guard lock(mutex_);
  producer_closed_ = true;
  changed_.notify_all();
}

ReplyQueue::Take ReplyQueue::take(nlohmann::json& out, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  bool ready = changed_.wait_for(lock, limit, [&] { return producer_closed_ || !values_.empty(); });
  // Values are looked at before the closed flag, so replies queued before the producer ended are
  // still delivered.
  if (!values_.empty()) {
    out = std::move(values_.front());
    values_.pop_front();
    changed_.notify_all();
    return Take::value;
  }
  return ready ? Take::closed : Take::timed_out;
}

void ReplyQueue::close_consumer() {
  std::lock_guard lock(mutex_);
  consumer_closed_ = true;
  // Unread values are dropped, since nobody will take them.
  values_.clear();
  changed_.notify_all();
}

}  // namespace qel::desktop
