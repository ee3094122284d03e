#pragma once
// A child process that acts as another peer (root only): it takes on the peer's origin (its
// network namespace, then its account) and runs a body that reports to the test through a pipe.
// The body runs right after fork in a threaded test, so it makes only system calls and uses
// only memory set aside before the fork; it ends with _exit. The child dies with the test.

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <memory>

#include "desktop/http/tests/support/peer_origin.h"

namespace qel::desktop::testing {

class ForeignChild {
 public:
  // `descriptors`, when not zero, is the child's descriptor limit, set while it is still root.
  // `body` gets the writing end of the report pipe.
  ForeignChild(const PeerOrigin& origin, const std::function<void(int report)>& body,
               rlim_t descriptors = 0);
  ~ForeignChild();
  ForeignChild(const ForeignChild&) = delete;
  ForeignChild& operator=(const ForeignChild&) = delete;

  // Whether it runs as the peer.
  bool started() const { return pid_ > 0; }
  // The reading end of the report pipe.
  int report() const { return report_; }
  // Waits for its end.
  void wait();

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

// An epoll instance that already watches `stop` for reading, for a child's loop; -1 on failure.
// System calls only.
int poller_watching(int stop);

// A foreign child that runs until the test stops it: its body also gets the reading end of a
// pipe that reads its end once stop() is called, or the test ends.
class StoppableForeignChild {
 public:
  StoppableForeignChild(const PeerOrigin& origin,
                        const std::function<void(int report, int stop)>& body,
                        rlim_t descriptors = 0);
  ~StoppableForeignChild();
  StoppableForeignChild(const StoppableForeignChild&) = delete;
  StoppableForeignChild& operator=(const StoppableForeignChild&) = delete;

  bool started() const { return child_ && child_->started(); }
  int report() const { return child_->report(); }
  // Tells it to stop; it reports and ends on its own.
  void stop();
  void wait() { child_->wait(); }

 private:
  std::unique_ptr<ForeignChild> child_;
  int stop_ = -1;
};

}  // namespace qel::desktop::testing
