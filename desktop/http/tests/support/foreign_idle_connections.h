#pragma once
// A program of another account (root only) that holds as many idle connections to the service
// as it may open, sending nothing: whenever the service closes one, it opens another at once (or
// at the pace asked for). Or, given requests, each connection sends them once, right after it is
// opened, with a receive window as small as the system allows, and never reads their replies, or
// only what has come of them every few seconds (a reader that trickles).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "desktop/http/tests/support/foreign_child.h"
#include "desktop/http/tests/support/peer_origin.h"

namespace qel::desktop::testing {

class ForeignIdleConnections {
 public:
  struct Tally {
    std::size_t opened = 0;
    std::size_t closed_by_service = 0;
  };

  // Holds up to `count` connections from `origin` to `address`:`port` until stopped, opening
  // one every `open_every` (zero: as many as are missing at once). With requests, each reads what
  // has come of their replies every `read_every` (zero: never).
  ForeignIdleConnections(const PeerOrigin& origin, const std::string& address, int port,
                         std::size_t count,
                         std::chrono::milliseconds open_every = std::chrono::milliseconds(0),
                         const std::string& unread_requests = "",
                         std::chrono::milliseconds read_every = std::chrono::milliseconds(0));
  ForeignIdleConnections(const ForeignIdleConnections&) = delete;
  ForeignIdleConnections& operator=(const ForeignIdleConnections&) = delete;

  bool started() const { return child_ && child_->started(); }
  // Waits until it has opened `count` connections, or for the time; whether it has.
  bool wait_filled(std::chrono::milliseconds timeout);
  // Ends it; what it did.
  Tally stop();

 private:
  std::unique_ptr<StoppableForeignChild> child_;
  bool filled_ = false;
};

}  // namespace qel::desktop::testing
