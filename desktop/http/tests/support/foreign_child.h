#pragma once
// A child process that acts as another peer (root only): it takes on the peer's origin (its
// network namespace, then its account) and runs a body that reports to the test through a pipe.
// The body runs right after fork in a threaded test, so it makes only system calls and uses
// only memory set aside before the fork; it ends with _exit. The child dies with the test.

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>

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

}  // namespace qel::desktop::testing
