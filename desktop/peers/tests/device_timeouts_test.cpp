// The relay's read time-outs against a peer that never answers, measured on the real service:
// 5 s for an ordinary call, 5 s plus the read's wait (at most 25 s more) for a waiting
// read_frames; while many such calls hang, the service's other routes still answer at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "desktop/peers/tests/support/peers.h"
#include "desktop/peers/tests/support/host_read_fakes.h"

namespace qel::desktop::peers_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Timed {
  Reply reply;
  Clock::duration took;
};

TEST(DeviceTimeouts, ASilentPeerIsUnreachableAfterTheReadTimeOut) {
  host_read_test::SilentPeer silent;
  auto home = workspace(
      {{"silent", "http://127.0.0.1:" + std::to_string(silent.port()), std::string(64, 'd')}});
  ASSERT_TRUE(home->ready()) << home->process().err();

  auto relayed = [&](json operation) {
    return std::async(std::launch::async, [&home, operation] {
      const auto start = Clock::now();
      Reply reply = home->post("/api/devices/silent/sessions/abc", operation.dump());
      return Timed{reply, Clock::now() - start};
    });
  };
  auto plain = relayed({{"type", "status"}});
  auto ten = relayed({{"type", "read_frames"}, {"after", 0}, {"wait_ms", 10'000}});
  auto sixty = relayed({{"type", "read_frames"}, {"after", 0}, {"wait_ms", 60'000}});
  // More hanging calls than the service has cores: none may hold up another route.
  std::vector<std::future<Timed>> crowd;
  for (int i = 0; i < 24; ++i) crowd.push_back(relayed({{"type", "status"}}));
  std::this_thread::sleep_for(1s);
  for (const char* route : {"/api/sessions", "/api/resources", "/api/devices/local/resources"}) {
    const auto start = Clock::now();
    EXPECT_EQ(home->get(route).status, 200) << route;
    // Held up, a route would wait for the hanging calls' 5 s.
    EXPECT_LT(Clock::now() - start, 3s) << route;
  }

  auto expect = [](std::future<Timed>& call, std::chrono::seconds low, std::chrono::seconds high) {
    Timed timed = call.get();
    EXPECT_EQ(timed.reply.status, 502);
    EXPECT_EQ(timed.reply.body, "Device unreachable");
    EXPECT_GE(timed.took, low);
    EXPECT_LT(timed.took, high);
  };
  // Each upper bound is the next rule's time, so a busy machine has room: an ordinary call
  // is not given a waiting read's time, a read's wait counts once, and the wait stops at 25 s.
  expect(plain, 5s, 15s);
  for (auto& call : crowd) expect(call, 4s, 15s);
  expect(ten, 15s, 30s);
  expect(sixty, 30s, 60s);
}

}  // namespace
}  // namespace qel::desktop::peers_test
