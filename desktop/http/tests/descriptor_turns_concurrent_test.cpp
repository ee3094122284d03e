// Turns for work that opens descriptors, in a process whose descriptor limit leaves one turn of
// each kind: work on files never waits behind work that waits on keepers, a wait that gets no
// turn gives up after its bound, and the service's stop ends every wait at once, and every later
// one.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <optional>

#include "desktop/http/connection_limits.h"
#include "desktop/http/descriptor_turns.h"
#include "desktop/http/service_stop.h"

namespace qel::desktop {
namespace {

using std::chrono::steady_clock;

// Whether a turn of `kind` came, and how long the wait for it took.
std::future<std::pair<bool, steady_clock::duration>> wait_for_turn(TurnFor kind) {
  return std::async(std::launch::async, [kind] {
    const auto asked = steady_clock::now();
    DescriptorTurn turn(kind);
    return std::pair{static_cast<bool>(turn), steady_clock::now() - asked};
  });
}

TEST(DescriptorTurns, KindsApartBoundedAndEndedByTheStop) {
  // Before the first turn, which counts them from this limit: one turn of each kind.
  rlimit low{64, 64};
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  low.rlim_max = saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const ConnectionLimits limits = connection_limits_of_this_process();
  ASSERT_EQ(limits.file_turns, 1u);
  ASSERT_EQ(limits.keeper_turns, 1u);

  std::optional<DescriptorTurn> keeper(std::in_place, TurnFor::keepers);
  ASSERT_TRUE(*keeper);
  {
    // A keeper's turn held: work on files still gets its turn at once.
    auto files = wait_for_turn(TurnFor::files);
    EXPECT_TRUE(files.get().first);
  }

  // Every keeper turn held: the next wait gives up after its bound.
  auto in_vain = wait_for_turn(TurnFor::keepers).get();
  EXPECT_FALSE(in_vain.first);
  EXPECT_GE(in_vain.second, TURN_WAIT - std::chrono::milliseconds(50));

  // A wait under way when the service stops ends then, long before its bound, and so does one
  // made later, with a free turn or without.
  auto waiting = wait_for_turn(TurnFor::keepers);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const auto stopped = steady_clock::now();
  stop_service_waits();
  auto ended = waiting.get();
  EXPECT_FALSE(ended.first);
  EXPECT_LT(steady_clock::now() - stopped, TURN_WAIT / 2);
  EXPECT_FALSE(wait_for_turn(TurnFor::files).get().first);
  keeper.reset();
  EXPECT_FALSE(wait_for_turn(TurnFor::keepers).get().first);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace qel::desktop
