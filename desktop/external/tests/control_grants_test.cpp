// Typing-control grants against a fake clock: the transition table in one run.
#include <gtest/gtest.h>

#include <chrono>

#include "desktop/external/control.h"

namespace qel::desktop::control {
namespace {

using namespace std::chrono_literals;

TEST(ControlGrants, TakeAdmitReleaseAndTheIdleExpiryFollowTheTable) {
  std::chrono::steady_clock::time_point now{};
  Grants grants([&] { return now; });
  using Taken = std::variant<std::uint64_t, Refusal>;
  const std::string h = "external-a", s = "session-1";

  EXPECT_EQ(grants.admit(h, s, "v"), Refusal::Observing);  // nobody holds it; entry created
  EXPECT_EQ(grants.peek(h, s)->generation, 0u);
  EXPECT_EQ(grants.take(h, s, "v", false), Taken(1u));  // Free -> v
  EXPECT_EQ(grants.take(h, s, "v", false), Taken(1u));  // v again: same generation
  EXPECT_EQ(grants.take(h, s, "w", false), Taken(Refusal::OtherTyping));
  EXPECT_EQ(grants.admit(h, s, "w"), Refusal::Observing);
  EXPECT_EQ(grants.admit(h, s, "v"), std::nullopt);
  EXPECT_EQ(grants.take(h, s, "w", true), Taken(2u));  // takeover
  EXPECT_EQ(grants.admit(h, s, "v"), Refusal::Observing);
  EXPECT_EQ(reason(Refusal::Observing), "observing: take control to type into this session");
  EXPECT_EQ(reason(Refusal::OtherTyping),
            "another view is typing in this session; take over to type here");

  // 299 s after the last admission the holder keeps control; at 300 s it has lost it.
  EXPECT_EQ(grants.admit(h, s, "w"), std::nullopt);
  now += 299s;
  EXPECT_EQ(grants.admit(h, s, "w"), std::nullopt);  // refreshes since
  now += 300s;
  EXPECT_EQ(grants.take(h, s, "v", false), Taken(3u));  // w expired: v takes without takeover
  now += 300s;
  EXPECT_EQ(grants.take(h, s, "v", false), Taken(4u));  // the former holder too
  EXPECT_EQ(grants.peek(h, s)->since, now);

  // Release by another changes nothing; by the holder frees it and keeps the generation.
  grants.release(h, s, "w");
  EXPECT_EQ(grants.peek(h, s)->holder, "v");
  grants.release(h, s, "v");
  EXPECT_EQ(grants.peek(h, s)->holder, std::nullopt);
  EXPECT_EQ(grants.peek(h, s)->generation, 4u);
  EXPECT_EQ(grants.take(h, s, "w", false), Taken(5u));

  // Expiry clears the holder only: since and generation stay.
  const auto since = grants.peek(h, s)->since;
  now += 301s;
  grants.release(h, s, "nobody");
  EXPECT_EQ(grants.peek(h, s)->holder, std::nullopt);
  EXPECT_EQ(grants.peek(h, s)->since, since);
  EXPECT_EQ(grants.peek(h, s)->generation, 5u);

  // Keys are independent.
  EXPECT_EQ(grants.take(h, "session-2", "v", false), Taken(1u));
  EXPECT_EQ(grants.take("external-b", s, "v", false), Taken(1u));
  EXPECT_EQ(grants.take(h, s, "x", false), Taken(6u));
}

}  // namespace
}  // namespace qel::desktop::control
