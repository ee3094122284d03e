#pragma once
// A program of another account (user 65534; root only) that floods the service with silent
// WebSocket upgrades: it opens one every 2 ms and keeps each open for 6 s, longer than the
// service waits for a first message, so that every place an upgrade of that account may take
// stays taken.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace qel::desktop::testing {

class ForeignUpgradeFlood {
 public:
  // What the service answered the flood's upgrades, as far as the flood looked before closing
  // them.
  struct Tally {
    std::size_t opened = 0;
    std::size_t upgraded = 0;  // 101
    std::size_t refused = 0;   // 503
  };

  // Starts the flood on `port` with `request` (a complete upgrade head) for `duration`.
  ForeignUpgradeFlood(int port, const std::string& request, std::chrono::seconds duration);
  ~ForeignUpgradeFlood();
  ForeignUpgradeFlood(const ForeignUpgradeFlood&) = delete;
  ForeignUpgradeFlood& operator=(const ForeignUpgradeFlood&) = delete;

  // Whether the flood runs as the other account.
  bool started() const { return pid_ > 0; }
  // Waits for the flood's end; what it saw.
  Tally wait();

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

}  // namespace qel::desktop::testing
