#pragma once
// Keepers' answers to `status` for the session list, each asked once for every list that wants
// it at the same time: a keeper that does not answer (stopped, wedged) costs the lists in flight
// its one time-out together, not one each in a queue. The asks run on a few threads shared by
// every list, as many as there are keeper turns (see http/descriptor_turns.h), each holding a
// turn while it asks: a list of a thousand sessions starts no thread of its own, and no more
// keepers are asked at once than the turns allow anyway. A list waits for its answers only until
// the service stops.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "protocol/result.h"
#include "protocol/types.h"

namespace qel::desktop {

class StatusAsk {
 public:
  struct Flight;
  explicit StatusAsk(std::shared_ptr<Flight> flight) : flight_(std::move(flight)) {}

  // The keeper's answer as `rpc` gives it; KEEPER_UNREACHED_FOR_WANT_OF_RESOURCES when no keeper
  // turn or thread was to be had, "service stopping" once the service stops.
  Result<protocol::Response> wait() const;

 private:
  std::shared_ptr<Flight> flight_;
};

// Asks the keeper of `id` (a valid session id) for its status, or joins the ask in flight.
StatusAsk ask_status(const std::filesystem::path& state_dir, const std::string& id);

// How many threads ask keepers at most, whatever the number of sessions and lists.
std::size_t status_ask_threads();

// A list's place among the lists that wait on keepers at once. A list holds its connection while
// it waits, and lists that wait on a keeper that does not answer must not hold every descriptor
// that new connections are taken onto (see http/connection_limits.h): the owner's next
// connection would wait behind them for the keeper's time-out, once for every wave of lists the
// descriptors hold. At most half of those descriptors; a list that finds no place cannot be read
// for want of descriptors.
class ListWait {
 public:
  ListWait();
  ~ListWait();
  ListWait(const ListWait&) = delete;
  ListWait& operator=(const ListWait&) = delete;

  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
};

std::size_t lists_waiting_at_most();

}  // namespace qel::desktop
