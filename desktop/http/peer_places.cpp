#include "desktop/http/peer_places.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace qel::desktop {

struct PeerPlaces::Place::Counts {
  PeerLimits limits;
  std::mutex mutex;
  std::size_t own = 0;
  std::size_t others = 0;
  // Only peers that hold a place: a peer that has given back its last one leaves the map.
  std::unordered_map<std::string, std::size_t> each;
};

PeerPlaces::PeerPlaces(PeerLimits limits) : counts_(std::make_shared<Place::Counts>()) {
  counts_->limits = limits;
}

std::optional<PeerPlaces::Place> PeerPlaces::enter(const Peer& peer) {
  std::lock_guard lock(counts_->mutex);
  const PeerLimits& limits = counts_->limits;
  if (peer.own_account) {
    if (counts_->own >= limits.own_account) return std::nullopt;
    ++counts_->own;
  } else {
    if (counts_->others >= limits.all_others) return std::nullopt;
    auto [held, added] = counts_->each.try_emplace(peer.key, 0);
    if (held->second >= limits.each_other) {
      if (added) counts_->each.erase(held);
      return std::nullopt;
    }
    ++held->second;
    ++counts_->others;
  }
  return Place(counts_, peer);
}

PeerPlaces::Place::Place(std::shared_ptr<Counts> counts, Peer peer)
    : counts_(std::move(counts)), peer_(std::move(peer)) {}

PeerPlaces::Place::Place(Place&& other) noexcept
    : counts_(std::move(other.counts_)), peer_(std::move(other.peer_)), left_(other.left_) {
  other.left_ = true;
}

PeerPlaces::Place::~Place() { leave(); }

void PeerPlaces::Place::leave() {
  if (!counts_) return;
  std::lock_guard lock(counts_->mutex);
  if (left_) return;
  left_ = true;
  if (peer_.own_account) {
    --counts_->own;
    return;
  }
  --counts_->others;
  auto held = counts_->each.find(peer_.key);
  if (held != counts_->each.end() && --held->second == 0) counts_->each.erase(held);
}

}  // namespace qel::desktop
