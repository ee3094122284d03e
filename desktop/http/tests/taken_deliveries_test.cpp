// Taken connections that still deliver a reply, counted up to a limit: one more ends the one
// whose reader acknowledged something least lately, and each is given back once, however it
// ends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/http/taken_connection.h"

namespace qel::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = TakenDeliveries::Clock;

TEST(TakenDeliveries, EachIsGivenBackOnceHoweverItEnds) {
  const Clock::time_point t = Clock::now();
  TakenDeliveries deliveries(2);
  std::vector<std::string> ended;
  auto begin = [&](Clock::duration at, const std::string& name) {
    return deliveries.begin(t + at, [&ended, name] { ended.push_back(name); });
  };
  auto first = begin(0s, "first");
  auto second = begin(1s, "second");
  // Left twice, given back once: two more are one over the limit.
  first.leave();
  first.leave();
  auto third = begin(2s, "third");
  auto fourth = begin(3s, "fourth");
  EXPECT_EQ(ended, std::vector<std::string>{"second"});
  // Ended by a later one, it was given back then: its own end later frees nothing, and its reader's
  // progress counts for nothing.
  second.progressed(t + 10s);
  second.leave();
  auto fifth = begin(4s, "fifth");
  EXPECT_EQ(ended, (std::vector<std::string>{"second", "third"}));
  // A moved one is given back once, by its new holder; one that goes out of scope is given back.
  std::optional<TakenDeliveries::Delivery> moved(std::move(fourth));
  moved.reset();
  { auto scoped = begin(5s, "scoped"); }
  auto sixth = begin(6s, "sixth");
  EXPECT_EQ(ended, (std::vector<std::string>{"second", "third"}));
  auto seventh = begin(7s, "seventh");
  EXPECT_EQ(ended, (std::vector<std::string>{"second", "third", "fifth"}));
}

// Which one a begin over the limit ends: of those counted (taken at 0, 1 and 2 s) and the new one
// (taken at 3 s unless said), the one whose reader acknowledged something least lately.
TEST(TakenDeliveries, OverTheLimitTheOneReadLeastLatelyEnds) {
  struct Progress {
    int delivery;
    Clock::duration at;
  };
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<Progress> progress;
    Clock::duration new_one_taken;
    std::vector<int> ended;  // 3: the new one
  };
  const std::vector<Case> cases = {
      {"none while the limit holds them all", 4, {}, 3s, {}},
      {"the first taken when none has read since", 3, {}, 3s, {0}},
      {"one that read goes after those that did not", 3, {{0, 2500ms}}, 3s, {1}},
      {"a reply read at speed goes last",
       3,
       {{0, 2900ms}, {1, 2200ms}, {2, 2400ms}, {0, 2950ms}, {1, 2960ms}},
       3s,
       {2}},
      {"of equal times, the first counted", 3, {{1, 2s}}, 2s, {0}},
      {"the new one, when every other has read since its taking",
       3,
       {{0, 5s}, {1, 5s}, {2, 5s}},
       4s,
       {3}},
  };
  const Clock::time_point t = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakenDeliveries deliveries(c.limit);
    std::vector<int> ended;
    std::vector<TakenDeliveries::Delivery> counted;
    for (int i = 0; i < 3; ++i) {
      counted.push_back(
          deliveries.begin(t + std::chrono::seconds(i), [&ended, i] { ended.push_back(i); }));
    }
    for (const Progress& progress : c.progress) {
      counted[static_cast<std::size_t>(progress.delivery)].progressed(t + progress.at);
    }
    auto new_one = deliveries.begin(t + c.new_one_taken, [&ended] { ended.push_back(3); });
    EXPECT_EQ(ended, c.ended);
  }
}

}  // namespace
}  // namespace qel::desktop
