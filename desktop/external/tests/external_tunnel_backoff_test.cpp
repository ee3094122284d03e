// The tunnel supervisor's back-off with a fake clock, and the ssh command line it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/external/tunnels.h"

namespace qel::desktop::external {
namespace {

using namespace std::chrono_literals;

// The clock moves only when told: a run advances it by the next scripted length and a sleep by its
// delay, so minutes of back-off pass at once.
class FakeWorld : public TunnelWorld {
 public:
  explicit FakeWorld(std::vector<std::chrono::milliseconds> runs) : runs_(std::move(runs)) {}
  std::chrono::steady_clock::time_point now() override { return time_; }
  void sleep(std::chrono::seconds delay) override {
    sleeps.push_back(delay.count());
    time_ += delay;
  }
  bool run(const std::vector<std::string>& argv) override {
    commands.push_back(argv);
    // The command was pushed just before, so the size less one is this run's index; a run beyond
    // the script makes at() throw.
    const auto lasted = runs_.at(commands.size() - 1);
    time_ += lasted;
    // A negative length scripts a failed run and also sets the clock back by that much; 0 ms is
    // still a success.
    return lasted.count() >= 0;
  }
  std::vector<long> sleeps;
  std::vector<std::vector<std::string>> commands;

 private:
  std::vector<std::chrono::milliseconds> runs_;
  std::chrono::steady_clock::time_point time_{};
};

TEST(TunnelBackoff, WaitsDoubleToThirtyAndStartOverAfterARunOfMoreThanSixtySeconds) {
  const auto quick = 300ms;
  // Seven quick runs wait 1, 2, 4, 8, 16, then 30 twice, since 32 is over the cap. 61 s starts
  // over at 1 and the quick run after it gives 2. 60.9 s gives 4, so it does not start over, while
  // 120 s does. The failed run and the 0 ms run carry on with 2 and 4.
  FakeWorld world({quick, quick, quick, quick, quick, quick, quick, 61s, quick, 60'900ms, 120s,
                   std::chrono::milliseconds(-1), 0ms});
  supervise(world, "/fake/ssh", "box", "127.0.0.1:5000:127.0.0.1:7431", 13);
  EXPECT_EQ(world.sleeps, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 1, 2, 4, 1, 2, 4}));
  ASSERT_EQ(world.commands.size(), 13u);
  EXPECT_EQ(world.commands[0],
            (std::vector<std::string>{"/fake/ssh", "-N", "-T", "-o", "BatchMode=yes", "-o",
                                      "ControlMaster=no", "-o", "ControlPath=none", "-o",
                                      "ExitOnForwardFailure=yes", "-o", "ConnectTimeout=10", "-o",
                                      "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3",
                                      "-L", "127.0.0.1:5000:127.0.0.1:7431", "box"}));
}

TEST(TunnelBackoff, TheForwardJoinsTheUrlPortAndTheRemotePort) {
  Host host;
  host.url = "http://127.0.0.1:6001/";
  host.remote_port = 7431;
  EXPECT_EQ(forward_specification(host), "127.0.0.1:6001:127.0.0.1:7431");
  // No trailing slash this time, with the highest port there is.
  host.url = "http://127.0.0.1:65535";
  host.remote_port = 1;
  EXPECT_EQ(forward_specification(host), "127.0.0.1:65535:127.0.0.1:1");
}

}  // namespace
}  // namespace qel::desktop::external
