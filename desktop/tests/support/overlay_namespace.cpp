/*
 * Builds the network by running `ip` commands one after another and stops at the first that fails,
 * keeping that command as the reason. A file lock held for the object's whole life keeps runs
 * apart, which is what makes it possible to clear away leftovers by name pattern.
 */
#include "desktop/tests/support/overlay_namespace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace qel::desktop::testing {

OverlayNamespace::OverlayNamespace(std::vector<std::string> far_addresses) {
  if (::geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) {
    why_ = "needs root and iproute2";
    return;
  }
  lock_ = ::open("/tmp/qel-terminal-overlay-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) {
    why_ = "cannot take the overlay lock";
    return;
  }
  // Under the lock no other run is alive: whatever a crashed run left goes first.
  (void)std::system(
      "for link in $(ip -o link show | grep -o 'qelo[0-9]*' | sort -u); do "
      "ip link del \"$link\"; done 2>/dev/null; "
      "for ns in $(ip netns list | grep -o '^qel-overlay-[0-9]*'); do ip netns del \"$ns\"; "
      "done 2>/dev/null");
  const std::string id = std::to_string(::getpid());
  // Set before the first step runs, so that the destructor also removes a half-built network.
  name_ = "qel-overlay-" + id;
  // Linux allows 15 characters in an interface name; 4 plus at most 10 stays below that.
  outer_ = "qelo" + id.substr(0, 10);
  const std::string inner = "qeli" + id.substr(0, 10);
  const std::string in = "ip netns exec " + name_ + " ";
  const std::string near = OVERLAY_NEAR_ADDRESS;
  // The order matters: the pair must exist before one end can be moved, and a link must be up
  // before routes go through it.
  std::vector<std::string> steps = {
      "ip netns add " + name_,
      "ip link add " + outer_ + " type veth peer name " + inner,
      "ip link set " + inner + " netns " + name_,
      "ip addr add " + near + "/32 dev " + outer_,
      "ip link set " + outer_ + " up",
      in + "ip link set lo up",
      in + "ip link set " + inner + " up",
      in + "ip route add " + near + "/32 dev " + inner,
  };
  for (const std::string& far : far_addresses) {
    steps.push_back("ip route add " + far + "/32 dev " + outer_);
    steps.push_back(in + "ip addr add " + far + "/32 dev lo");
  }
  for (const std::string& step : steps) {
    if (std::system((step + " 2>&1").c_str()) != 0) {
      why_ = "could not set up the overlay: " + step;
      return;
    }
  }
  ready_ = true;
}

OverlayNamespace::~OverlayNamespace() {
  if (!outer_.empty()) (void)std::system(("ip link del " + outer_ + " 2>/dev/null").c_str());
  if (!name_.empty()) (void)std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
  // Released last, so that the next run starts after the removal.
  if (lock_ >= 0) ::close(lock_);
}

}  // namespace qel::desktop::testing
