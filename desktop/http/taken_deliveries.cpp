/*
 * Counts deliveries in two maps under one mutex: one ordered by progress, whose first entry gives
 * way, and one by number, through which a Delivery finds its entry in the first. Both must change
 * together. Each Delivery shares the counts, so it may outlive the TakenDeliveries that made it.
 */
#include "desktop/http/taken_deliveries.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qel::desktop {

struct TakenDeliveries::Delivery::Counts {
  std::size_t limit = 0;
  std::mutex mutex;
  std::uint64_t next_number = 0;
  // What ends each counted one, by when its reader last acknowledged something (the least lately
  // first) and then by number (the first counted first).
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> delivering;
  // Each counted one's time in `delivering`, by number.
  std::unordered_map<std::uint64_t, Clock::time_point> progressed;
};

TakenDeliveries::TakenDeliveries(std::size_t limit)
    : counts_(std::make_shared<Delivery::Counts>()) {
  counts_->limit = limit;
}

TakenDeliveries::Delivery TakenDeliveries::begin(Clock::time_point progressed,
                                                 std::function<void()> end) {
  std::function<void()> given_way;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(counts_->mutex);
    Delivery::Counts& counts = *counts_;
    number = counts.next_number++;
    counts.delivering.emplace(std::pair{progressed, number}, std::move(end));
    counts.progressed.emplace(number, progressed);
    // With a limit of 2, entries at times 3 and 5 and a new one at 4, the one at 3 goes. The new
    // one goes itself if its time is the earliest.
    if (counts.delivering.size() > counts.limit) {
      auto least_lately = counts.delivering.begin();
      given_way = std::move(least_lately->second);
      counts.progressed.erase(least_lately->first.second);
      counts.delivering.erase(least_lately);
    }
  }
  Delivery delivery(counts_, number);
  // Called after the lock is released, as an `end` that led to leave() or progressed() on this
  // thread would lock the same mutex twice.
  if (given_way) given_way();
  return delivery;
}

TakenDeliveries::Delivery::Delivery(std::shared_ptr<Counts> counts, std::uint64_t number)
    : counts_(std::move(counts)), number_(number) {}

// The move leaves the other's `counts_` null, so its destructor gives nothing back and the entry
// stays counted for the new handle.
TakenDeliveries::Delivery::Delivery(Delivery&& other) noexcept
    : counts_(std::move(other.counts_)), number_(other.number_), left_(other.left_) {
  other.left_ = true;
}

TakenDeliveries::Delivery::~Delivery() { leave(); }

void TakenDeliveries::Delivery::leave() {
  if (!counts_) return;
  std::lock_guard lock(counts_->mutex);
  if (left_) return;
  left_ = true;
  // Not counted any more when a later one ended it.
  auto entry = counts_->progressed.find(number_);
  if (entry == counts_->progressed.end()) return;
  counts_->delivering.erase({entry->second, number_});
  counts_->progressed.erase(entry);
}

void TakenDeliveries::Delivery::progressed(Clock::time_point at) {
  if (!counts_) return;
  std::lock_guard lock(counts_->mutex);
  if (left_) return;
  auto entry = counts_->progressed.find(number_);
  if (entry == counts_->progressed.end() || entry->second == at) return;
  // A key in the map can't be changed in place; taking the node out and putting it back re-sorts
  // it and keeps its callback.
  auto node = counts_->delivering.extract({entry->second, number_});
  node.key() = {at, number_};
  counts_->delivering.insert(std::move(node));
  entry->second = at;
}

}  // namespace qel::desktop
