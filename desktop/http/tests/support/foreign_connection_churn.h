#pragma once
// A program of another account (root only) that opens connections to the service as fast as it
// can and drops each as soon as it is connected, a few hundred in flight at once, until stopped.
// Its closed ends linger as time-wait entries, so the kernel's socket tables grow to tens of
// thousands of rows meanwhile.

#include <cstddef>
#include <memory>
#include <string>

#include "desktop/http/tests/support/foreign_child.h"
#include "desktop/http/tests/support/peer_origin.h"

namespace qel::desktop::testing {

class ForeignConnectionChurn {
 public:
  struct Tally {
    std::size_t opened = 0;
    std::size_t connected = 0;  // dropped by the churn once connected
  };

  ForeignConnectionChurn(const PeerOrigin& origin, const std::string& address, int port);
  ForeignConnectionChurn(const ForeignConnectionChurn&) = delete;
  ForeignConnectionChurn& operator=(const ForeignConnectionChurn&) = delete;

  bool started() const { return child_ && child_->started(); }
  // Ends it; what it did.
  Tally stop();

 private:
  std::unique_ptr<StoppableForeignChild> child_;
};

}  // namespace qel::desktop::testing
