#include "desktop/http/peer_places.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qel::desktop {

struct PeerPlaces::Place::Counts {
  struct Holding {
    std::size_t held = 0;
    // The places it offers, those that wait for a request first, each kind by number (the oldest
    // first), with what ends each one's holder.
    std::map<std::pair<Offer, std::uint64_t>, std::function<void()>> offered;

    void withdraw(std::uint64_t number) {
      offered.erase({Offer::waiting_for_request, number});
      offered.erase({Offer::replying, number});
    }
  };

  PeerLimits limits;
  std::mutex mutex;
  std::size_t own = 0;
  std::size_t others = 0;
  std::uint64_t next_number = 0;
  // Only peers that hold a place: a peer that has given back its last one leaves the map.
  std::unordered_map<std::string, Holding> each;
  // The peers that offer a place, by how many places they hold: the last holds the most.
  std::set<std::pair<std::size_t, std::string>> offering;
  // Places another peer has taken whose holders have not let go of them yet.
  std::unordered_set<std::uint64_t> taken;

  // Every change to a peer's count or offers comes between these two.
  void unlist(const std::string& key, const Holding& holding) {
    if (!holding.offered.empty()) offering.erase({holding.held, key});
  }
  void list(const std::string& key, const Holding& holding) {
    if (!holding.offered.empty()) offering.emplace(holding.held, key);
  }

  // All other peers together hold their total, and the entrant (listed in `each`) holds
  // `holds`: the first offered place of the peer that holds the most, given back for the
  // entrant, and what ends its holder; none when the entrant holds more than an even share, or
  // nobody holds two more (one more, for an entrant that holds none).
  std::optional<std::function<void()>> take_for(std::size_t holds) {
    if (holds * each.size() > limits.all_others) return std::nullopt;
    // The entrant itself is never ahead of itself.
    auto most = offering.rbegin();
    const std::size_t enough = holds == 0 ? 1 : holds + 2;
    if (most == offering.rend() || most->first < enough) return std::nullopt;
    const std::string from = most->second;
    Holding& holding = each.at(from);
    unlist(from, holding);
    auto first = holding.offered.begin();
    taken.insert(first->first.second);
    std::function<void()> end = std::move(first->second);
    holding.offered.erase(first);
    --others;
    if (--holding.held == 0) {
      each.erase(from);
    } else {
      list(from, holding);
    }
    return end;
  }
};

PeerPlaces::PeerPlaces(PeerLimits limits) : counts_(std::make_shared<Place::Counts>()) {
  counts_->limits = limits;
}

std::optional<PeerPlaces::Place> PeerPlaces::enter(const Peer& peer) {
  std::optional<std::function<void()>> end;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(counts_->mutex);
    Place::Counts& counts = *counts_;
    number = counts.next_number++;
    if (peer.own_account) {
      if (counts.own >= counts.limits.own_account) return std::nullopt;
      ++counts.own;
      return Place(counts_, peer, number);
    }
    auto [entry, added] = counts.each.try_emplace(peer.key);
    Place::Counts::Holding& holding = entry->second;
    const bool full = counts.others >= counts.limits.all_others;
    if (full && holding.held < counts.limits.each_other) end = counts.take_for(holding.held);
    if (holding.held >= counts.limits.each_other || (full && !end)) {
      if (added) counts.each.erase(entry);
      return std::nullopt;
    }
    counts.unlist(peer.key, holding);
    ++holding.held;
    ++counts.others;
    counts.list(peer.key, holding);
  }
  Place place(counts_, peer, number);
  if (end && *end) (*end)();
  return place;
}

PeerPlaces::Place::Place(std::shared_ptr<Counts> counts, Peer peer, std::uint64_t number)
    : counts_(std::move(counts)), peer_(std::move(peer)), number_(number) {}

PeerPlaces::Place::Place(Place&& other) noexcept
    : counts_(std::move(other.counts_)),
      peer_(std::move(other.peer_)),
      number_(other.number_),
      left_(other.left_) {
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
  if (counts_->taken.erase(number_) != 0) return;
  auto entry = counts_->each.find(peer_.key);
  if (entry == counts_->each.end()) return;
  Counts::Holding& holding = entry->second;
  counts_->unlist(peer_.key, holding);
  holding.withdraw(number_);
  --counts_->others;
  if (--holding.held == 0) {
    counts_->each.erase(entry);
  } else {
    counts_->list(peer_.key, holding);
  }
}

void PeerPlaces::Place::may_be_taken(std::function<void()> end, Offer offer) {
  if (!counts_ || peer_.own_account) return;
  std::lock_guard lock(counts_->mutex);
  if (left_ || counts_->taken.contains(number_)) return;
  auto entry = counts_->each.find(peer_.key);
  if (entry == counts_->each.end()) return;
  counts_->unlist(peer_.key, entry->second);
  entry->second.withdraw(number_);
  entry->second.offered[{offer, number_}] = std::move(end);
  counts_->list(peer_.key, entry->second);
}

bool PeerPlaces::Place::may_not_be_taken() {
  if (!counts_ || peer_.own_account) return true;
  std::lock_guard lock(counts_->mutex);
  if (counts_->taken.contains(number_)) return false;
  if (left_) return true;
  auto entry = counts_->each.find(peer_.key);
  if (entry == counts_->each.end()) return true;
  counts_->unlist(peer_.key, entry->second);
  entry->second.withdraw(number_);
  counts_->list(peer_.key, entry->second);
  return true;
}

}  // namespace qel::desktop
