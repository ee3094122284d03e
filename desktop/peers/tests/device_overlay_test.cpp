// A peer on the private overlay network: the peer runs in a network namespace of its own with
// 100.64.0.2 on its loopback, reached through a veth pair. Its sessions and resources pass
// through unchanged: only a loopback peer's processes are in this service's own snapshot.
// Needs root and iproute2; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/peers/tests/support/peers.h"

namespace qel::desktop::peers_test {
namespace {

// The namespace and its link; removed again when the test ends. One at a time on the machine:
// every checkout's test uses the same two addresses.
class OverlayNamespace {
 public:
  OverlayNamespace() {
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
    name_ = "qel-overlay-" + id;
    outer_ = "qelo" + id.substr(0, 10);
    const std::string inner = "qeli" + id.substr(0, 10);
    const std::string in = "ip netns exec " + name_ + " ";
    const std::vector<std::string> steps = {
        "ip netns add " + name_,
        "ip link add " + outer_ + " type veth peer name " + inner,
        "ip link set " + inner + " netns " + name_,
        "ip addr add 100.64.0.1/32 dev " + outer_,
        "ip link set " + outer_ + " up",
        "ip route add 100.64.0.2/32 dev " + outer_,
        in + "ip link set lo up",
        in + "ip addr add 100.64.0.2/32 dev lo",
        in + "ip link set " + inner + " up",
        in + "ip route add 100.64.0.1/32 dev " + inner,
    };
    for (const std::string& step : steps) {
      if (std::system((step + " 2>&1").c_str()) != 0) {
        why_ = "could not set up the overlay: " + step;
        return;
      }
    }
    ready_ = true;
  }

  ~OverlayNamespace() {
    if (!outer_.empty()) (void)std::system(("ip link del " + outer_ + " 2>/dev/null").c_str());
    if (!name_.empty()) (void)std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
    if (lock_ >= 0) ::close(lock_);
  }

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  std::vector<std::string> launcher() const { return {"ip", "netns", "exec", name_}; }

 private:
  bool ready_ = false;
  std::string why_, name_, outer_;
  int lock_ = -1;
};

TEST(DeviceOverlay, AnOverlayPeersSessionsAndResourcesPassUnchanged) {
  ::setenv("SHELL", "/bin/sh", 1);
  OverlayNamespace overlay;
  if (!overlay.ready()) GTEST_SKIP() << overlay.why();
  SessionService peer({"--listen", "100.64.0.2:0", "--name", "Far", "--kind", "server"}, nullptr,
                      overlay.launcher());
  ASSERT_TRUE(peer.ready()) << peer.process().err();
  ASSERT_TRUE(peer.process().url().starts_with("http://100.64.0.2:")) << peer.process().url();
  const auto monitor = write_every_process_monitor(peer.state_dir().parent_path());
  Paired far = paired("far", peer);
  far.kind = "server";
  auto home = workspace({far}, {"--resource-binary", monitor.string()});
  ASSERT_TRUE(home->ready()) << home->process().err();

  json list = body_of(home->get("/api/devices"));
  ASSERT_EQ(list["devices"].size(), 2u) << list;
  EXPECT_EQ(list["devices"][1]["state"], "connected") << list;
  EXPECT_EQ(list["devices"][1]["can_create"], true) << list;

  const std::string id = body_of(home->post("/api/devices/far/sessions", "")).value("session", "");
  ASSERT_EQ(id.size(), 32u);
  // This service's monitor is running: wait until its snapshot has come.
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !body_of(home->get("/api/resources")).contains("processes") &&
       std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  json sessions = body_of(home->get("/api/devices/far/sessions"));
  ASSERT_EQ(sessions["sessions"].size(), 1u) << sessions;
  EXPECT_EQ(sessions["sessions"][0]["session"], id) << sessions;
  // The peer's own usage, if any, and never this service's.
  EXPECT_NE(sessions["sessions"][0].value("usage", json::object()).value("at", json()), MONITOR_AT)
      << sessions;
  json far_resources = body_of(home->get("/api/devices/far/resources"));
  EXPECT_NE(far_resources.value("at", json()), MONITOR_AT) << far_resources;
  EXPECT_EQ(body_of(home->get("/api/resources")).value("at", json()), MONITOR_AT);

  Reply stopped = home->post("/api/devices/far/sessions/" + id, R"({"type":"stop"})");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
}

}  // namespace
}  // namespace qel::desktop::peers_test
