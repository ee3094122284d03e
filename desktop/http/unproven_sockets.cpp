#include "desktop/http/unproven_sockets.h"

#include <utility>

namespace qel::desktop {

UnprovenSockets::UnprovenSockets(std::size_t limit)
    : limit_(limit), count_(std::make_shared<std::atomic<std::size_t>>(0)) {}

std::optional<UnprovenSockets::Place> UnprovenSockets::enter() {
  std::size_t seen = count_->load();
  do {
    if (seen >= limit_) return std::nullopt;
  } while (!count_->compare_exchange_weak(seen, seen + 1));
  return Place(count_);
}

UnprovenSockets::Place::Place(std::shared_ptr<std::atomic<std::size_t>> count)
    : count_(std::move(count)) {}

UnprovenSockets::Place::Place(Place&& other) noexcept
    : count_(std::move(other.count_)), left_(other.left_.exchange(true)) {}

UnprovenSockets::Place::~Place() { leave(); }

void UnprovenSockets::Place::leave() {
  if (count_ && !left_.exchange(true)) count_->fetch_sub(1);
}

}  // namespace qel::desktop
