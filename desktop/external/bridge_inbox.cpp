/*
 * Passes messages from two sides to one consumer through a single slot per side, under one mutex
 * and one condition variable. put fills a free slot, wait tells which slots are full, and take
 * empties one and wakes a put blocked on it.
 */
#include "desktop/external/bridge_inbox.h"

namespace qel::desktop::external {

void BridgeInbox::put(Side side, BridgeMessage message) {
  std::unique_lock lock(mutex_);
  auto& slot = side == Side::page ? page_ : host_;
  changed_.wait(lock, [&] { return !slot || stopped_; });
  // Once stopped, a new message is dropped even if the slot is free.
  if (stopped_) return;
  slot = std::move(message);
  changed_.notify_all();
}

BridgeInbox::Ready BridgeInbox::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return page_ || host_ || stopped_; });
  return {page_.has_value(), host_.has_value()};
}

BridgeMessage BridgeInbox::take(Side side) {
  std::lock_guard lock(mutex_);
  auto& slot = side == Side::page ? page_ : host_;
  // An empty slot yields a default message, whose kind is `ended`.
  BridgeMessage message = slot ? std::move(*slot) : BridgeMessage{};
  slot.reset();
  changed_.notify_all();
  return message;
}

void BridgeInbox::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

bool BridgeInbox::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace qel::desktop::external
