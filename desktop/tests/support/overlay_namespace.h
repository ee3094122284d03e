#pragma once
// A private overlay network for tests (root and iproute2; not ready otherwise): a network
// namespace of its own, reached through a veth pair, with 100.64.0.1 on this side and each far
// address on the namespace's loopback. Removed again when the test ends. One at a time on the
// machine: every checkout's test uses the same addresses.

#include <string>
#include <vector>

namespace qel::desktop::testing {

inline constexpr const char* OVERLAY_NEAR_ADDRESS = "100.64.0.1";

class OverlayNamespace {
 public:
  explicit OverlayNamespace(std::vector<std::string> far_addresses = {"100.64.0.2"});
  ~OverlayNamespace();
  OverlayNamespace(const OverlayNamespace&) = delete;
  OverlayNamespace& operator=(const OverlayNamespace&) = delete;

  bool ready() const { return ready_; }
  // Why it is not ready.
  const std::string& why() const { return why_; }
  // The command words that run a program inside the namespace.
  std::vector<std::string> launcher() const { return {"ip", "netns", "exec", name_}; }
  // The namespace's file, for setns.
  std::string path() const { return "/run/netns/" + name_; }

 private:
  bool ready_ = false;
  std::string why_, name_, outer_;
  int lock_ = -1;
};

}  // namespace qel::desktop::testing
