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

}  // namespace qel::desktop
