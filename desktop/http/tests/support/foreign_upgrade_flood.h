#pragma once
// A program of another peer (another account, or a node on the overlay; root only) that floods
// the service with silent WebSocket upgrades: it opens one every 2 ms (or as often as asked) and
// keeps each open for 6 s, longer than the service waits for a first message, so that every
// place an upgrade of that peer may take stays taken.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "desktop/http/tests/support/foreign_child.h"
#include "desktop/http/tests/support/peer_origin.h"

namespace qel::desktop::testing {

class ForeignUpgradeFlood {
 public:
  // What the service answered the flood's upgrades, as far as the flood looked before closing
  // them.
  struct Tally {
    std::size_t opened = 0;
    std::size_t upgraded = 0;  // 101
    std::size_t refused = 0;   // 503
    std::size_t closed = 0;    // ended without an answer
  };

  // Starts the flood from `origin` on `address`:`port` with `request` (a complete upgrade head)
  // for `duration`, one upgrade every `open_every`.
  ForeignUpgradeFlood(const PeerOrigin& origin, const std::string& address, int port,
                      const std::string& request, std::chrono::seconds duration,
                      std::chrono::milliseconds open_every = std::chrono::milliseconds(2));
  // As user 65534 on 127.0.0.1.
  ForeignUpgradeFlood(int port, const std::string& request, std::chrono::seconds duration)
      : ForeignUpgradeFlood(PeerOrigin{.account = 65534}, "127.0.0.1", port, request, duration) {}

  // Whether the flood runs as the other peer.
  bool started() const { return child_ && child_->started(); }
  // Waits for the flood's end; what it saw.
  Tally wait();

 private:
  std::unique_ptr<ForeignChild> child_;
};

}  // namespace qel::desktop::testing
