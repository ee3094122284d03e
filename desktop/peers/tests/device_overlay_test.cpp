// A peer on the private overlay network: the peer runs in a network namespace of its own with
// 100.64.0.2 on its loopback, reached through a veth pair. Its sessions and resources pass
// through unchanged: only a loopback peer's processes are in this service's own snapshot.
// Needs root and iproute2; skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "desktop/peers/tests/support/peers.h"
#include "desktop/tests/support/overlay_namespace.h"

namespace qel::desktop::peers_test {
namespace {

using qel::desktop::testing::OverlayNamespace;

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
