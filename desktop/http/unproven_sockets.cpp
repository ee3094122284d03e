/*
 * Bounds waiting sockets with two atomic counters, one for the service's own account and one for
 * everyone else, each up to the same limit. A Place shares its counter, so it may outlive the
 * object that issued it.
 */
#include "desktop/http/unproven_sockets.h"

#include <utility>

namespace qel::desktop {

UnprovenSockets::UnprovenSockets(uid_t own_account, std::size_t limit)
    : own_account_(own_account),
      limit_(limit),
      own_count_(std::make_shared<std::atomic<std::size_t>>(0)),
      others_count_(std::make_shared<std::atomic<std::size_t>>(0)) {}

std::optional<UnprovenSockets::Place> UnprovenSockets::enter(std::optional<uid_t> peer_account) {
  // A peer with no known account counts among the others.
  const auto& count = peer_account == own_account_ ? own_count_ : others_count_;
  std::size_t seen = count->load();
  do {
    if (seen >= limit_) return std::nullopt;
  } while (!count->compare_exchange_weak(seen, seen + 1));
  return Place(count);
}

UnprovenSockets::Place::Place(std::shared_ptr<std::atomic<std::size_t>> count)
    : count_(std::move(count)) {}

// The source is marked as left, so only the new holder decrements.
UnprovenSockets::Place::Place(Place&& other) noexcept
    : count_(std::move(other.count_)), left_(other.left_.exchange(true)) {}

UnprovenSockets::Place::~Place() { leave(); }

void UnprovenSockets::Place::leave() {
  if (count_ && !left_.exchange(true)) count_->fetch_sub(1);
}

}  // namespace qel::desktop
