#pragma once
// Keepers' answers to `status` for the session list, each asked once for every list that wants
// it at the same time: a keeper that does not answer (stopped, wedged) costs the lists in flight
// its one time-out together, not one each in a queue. The asks run on a few threads shared by
// every list, as many as there are keeper turns (see http/descriptor_turns.h), each holding a
// turn while it asks: a list of a thousand sessions starts no thread of its own, and no more
// keepers are asked at once than the turns allow anyway. A list waits for its answers only until
// the service stops.
//
// A list holds its connection, and so a descriptor, while it waits. Lists that wait on keepers at
// once hold at most half of the descriptors that connections are taken onto (see
// http/connection_limits.h): past that, a keeper that stopped answering would hold every such
// descriptor for its time-out, once for each wave of lists, and the owner's next connection would
// wait in the listener's queue behind them. A list that finds no place among them does not wait
// for a keeper that has answered before: where its ask is still in flight, the keeper's last
// answer stands in for it (a keeper whose last ask got no answer is left out, as that ask left it
// out). Only a keeper never yet answered is waited for by every list.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  // The answer if it has come, else the keeper's last answer before this ask, else as wait().
  Result<protocol::Response> answer_or_last() const;

 private:
  friend StatusAsk ask_status(const std::filesystem::path&, const std::string&);
  std::shared_ptr<Flight> flight_;
  std::optional<Result<protocol::Response>> last_;
};

// Asks the keeper of `id` (a valid session id) for its status, or joins the ask in flight.
StatusAsk ask_status(const std::filesystem::path& state_dir, const std::string& id);

// The keepers of `state_dir` other than those of `ids` are forgotten: their last answers go.
void forget_keepers_but(const std::filesystem::path& state_dir, const std::vector<std::string>& ids);

// A list's place among the lists that wait on keepers at once (see above); false when it found
// none, and then it takes answer_or_last().
class ListPlace {
 public:
  ListPlace();
  ~ListPlace();
  ListPlace(const ListPlace&) = delete;
  ListPlace& operator=(const ListPlace&) = delete;

  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
};

// How many lists wait on keepers at once at most.
std::size_t lists_waiting_at_most();

// How many threads ask keepers at most, whatever the number of sessions and lists.
std::size_t status_ask_threads();

}  // namespace qel::desktop
