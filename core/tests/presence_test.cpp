/*
 * Checks who is listed as present and who holds control. hello() adds or refreshes a view, and
 * views silent for more than 10 seconds drop out when a snapshot is taken or room is needed.
 * took(), input() and cleared() drive the controller and idle time, which snapshot() reports and
 * presence_response() turns into ages. All calls receive the time as an argument, so the tests can
 * step to exact limits and even backwards.
 */
#include "core/presence.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::core {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Adding 1000 keeps the number at four digits for the small n used here, so the names have equal
// length and pass the view id check.
std::string view_name(int n) { return "view-" + std::to_string(1000 + n); }

struct HelloCase {
  std::string view;
  std::string label;
  std::string kind;
  std::string expected;  // "" for success
};

// The cases with several faults fix the order: a bad id wins over a bad label and kind, and a bad
// label over a bad kind. The label limit counts characters, so 40 two-byte letters pass although
// they take 80 bytes.
TEST(Presence, HelloChecksIdThenLabelThenKind) {
  const std::string v = "view-0001";
  const HelloCase cases[] = {
      {v, "Laptop", "app", ""},
      {v, repeat("\xC3\xA9", 40), "browser", ""},  // 40 two-byte characters
      {v, repeat("a", 40), "phone", ""},
      {v, "\xF0\x9F\x99\x82 face", "cli", ""},
      {v, repeat("\xC3\xA9", 41), "app", std::string(kInvalidViewLabel)},
      {v, "", "app", std::string(kInvalidViewLabel)},
      {v, "tab\there", "app", std::string(kInvalidViewLabel)},
      {v, "line\nbreak", "app", std::string(kInvalidViewLabel)},
      {v, "del\x7F", "app", std::string(kInvalidViewLabel)},
      {v, "c1\xC2\x85", "app", std::string(kInvalidViewLabel)},    // U+0085
      {v, "nbsp\xC2\xA0", "app", ""},                              // U+00A0 is no control
      {v, "bad\xC3", "app", std::string(kInvalidViewLabel)},       // cut-off UTF-8
      {v, "\xC0\xAF", "app", std::string(kInvalidViewLabel)},      // overlong
      {v, "\xED\xA0\x80", "app", std::string(kInvalidViewLabel)},  // surrogate
      {v, "Laptop", "tablet", std::string(kInvalidViewKind)},
      {v, "Laptop", "App", std::string(kInvalidViewKind)},
      {"short", "Laptop", "app", std::string(kInvalidViewId)},
      {"short", "", "tablet", std::string(kInvalidViewId)},
      {v, "", "tablet", std::string(kInvalidViewLabel)},
  };
  for (const auto& c : cases) {
    Presence presence;
    auto result = presence.hello(0, c.view, c.label, c.kind);
    EXPECT_EQ(result ? "" : result.message(), c.expected)
        << c.view << " '" << c.label << "' " << c.kind;
    // A refused hello must leave no view behind; the object is new for each case, so the count is
    // exactly 0 or 1.
    EXPECT_EQ(presence.snapshot(0).views.size(), result ? 1u : 0u);
  }
}

// The third hello renews the label, kind and time of view 1 but keeps it first, even though view 2
// was then heard from less recently.
TEST(Presence, ViewKeepsItsPlaceWhenRefreshed) {
  Presence presence;
  ASSERT_TRUE(presence.hello(0, view_name(1), "one", "app").ok());
  ASSERT_TRUE(presence.hello(1, view_name(2), "two", "cli").ok());
  ASSERT_TRUE(presence.hello(2, view_name(1), "uno", "phone").ok());
  EXPECT_EQ(presence.snapshot(3).views, (std::vector<ViewInfo>{{view_name(1), "uno", "phone", 2},
                                                               {view_name(2), "two", "cli", 1}}));
}

// An age of exactly 10,000 ms still counts: the view seen at 5,000 is listed at 15,000 and gone at
// 15,001.
TEST(Presence, ViewsAgeOutAfter10Seconds) {
  Presence presence;
  ASSERT_TRUE(presence.hello(5'000, view_name(1), "one", "app").ok());
  ASSERT_TRUE(presence.hello(6'000, view_name(2), "two", "app").ok());
  EXPECT_EQ(presence.snapshot(15'000).views.size(), 2u);
  EXPECT_EQ(presence.snapshot(15'001).views,
            (std::vector<ViewInfo>{{view_name(2), "two", "app", 6'000}}));
  // The count is 1, not 2, because the snapshot at 15,001 really forgot the first view; going back
  // in time does not restore it.
  EXPECT_EQ(presence.snapshot(4'000).views.size(), 1u) << "a clock behind ages nothing";
  EXPECT_TRUE(presence.snapshot(16'001).views.empty());
}

class FullPresence : public testing::Test {
 protected:
  // Views 0 to 31; view 0 said hello at 0 ms, the others at 5,000 ms.
  void SetUp() override {
    for (int n = 0; n < 32; ++n) {
      ASSERT_TRUE(presence.hello(n == 0 ? 0 : 5'000, view_name(n), "v", "app").ok());
    }
  }
  Presence presence;
};

// At 10,000 ms view 0 is exactly 10,000 ms old and still holds its place, so all 32 places are
// taken. Refreshing a known view needs no new place.
TEST_F(FullPresence, RefusesA33rdView) {
  EXPECT_EQ(presence.hello(10'000, view_name(32), "v", "app").message(), kTooManyViews);
  EXPECT_TRUE(presence.hello(10'000, view_name(5), "again", "app").ok()) << "known views refresh";
}

// One millisecond later view 0 has aged out. The newcomer goes to the back, and view 1 moves to
// the front.
TEST_F(FullPresence, SilentViewMakesRoom) {
  EXPECT_TRUE(presence.hello(10'001, view_name(32), "v", "app").ok());
  const auto views = presence.snapshot(10'001).views;
  ASSERT_EQ(views.size(), 32u);
  EXPECT_EQ(views.front().view, view_name(1));
  EXPECT_EQ(views.back().view, view_name(32));
}

TEST_F(FullPresence, FailedCheckPrunesNothing) {
  // The checks must come before pruning. At 10,001 ms view 0 could be dropped, but the bad kind
  // ends the call first; the next call steps back to 10,000 ms, where view 0 is again within its
  // limit.
  EXPECT_EQ(presence.hello(10'001, view_name(32), "v", "tablet").message(), kInvalidViewKind);
  // Had the refused hello forgotten view 0, a new view would fit now.
  EXPECT_EQ(presence.hello(10'000, view_name(32), "v", "app").message(), kTooManyViews);
}

TEST(Presence, ControllerAndIdleTime) {
  Presence presence;
  EXPECT_EQ(presence.snapshot(100), (PresenceSnapshot{}));

  // Control can be taken without a view name: controller_known is then true while controller stays
  // empty, which differs from nobody having taken control.
  presence.took(1'000, std::nullopt);
  auto snapshot = presence.snapshot(1'000);
  EXPECT_EQ(snapshot.idle_ms, 0u);
  EXPECT_EQ(snapshot.controller, std::nullopt);
  EXPECT_TRUE(snapshot.controller_known);

  presence.took(2'000, "view-0001");
  presence.input(2'500);
  snapshot = presence.snapshot(3'000);
  // Idle time runs from the input at 2,500 ms, not from the takeover at 2,000.
  EXPECT_EQ(snapshot.idle_ms, 500u);
  EXPECT_EQ(snapshot.controller, "view-0001");
  EXPECT_EQ(presence.snapshot(2'000).idle_ms, 0u) << "a clock behind gives 0";

  presence.cleared();
  EXPECT_EQ(presence.snapshot(4'000), (PresenceSnapshot{}));
}

// Stored times become ages relative to the given now: 4,000 minus 1,000 gives 3,000. With no input
// after the takeover at 2,000, idle time runs from there.
TEST(Presence, ResponseCarriesAgesAndController) {
  Presence presence;
  ASSERT_TRUE(presence.hello(1'000, view_name(1), "one", "app").ok());
  ASSERT_TRUE(presence.hello(4'000, view_name(2), "two", "cli").ok());
  presence.took(2'000, view_name(1));
  const auto snapshot = presence.snapshot(4'000);
  EXPECT_EQ(presence_response(snapshot, 4'000),
            (protocol::response::Presence{
                {{view_name(1), "one", "app", 3'000}, {view_name(2), "two", "cli", 0}},
                view_name(1),
                true,
                2'000}));
  // A now earlier than the stored time gives age 0 instead of wrapping around in unsigned
  // arithmetic.
  EXPECT_EQ(presence_response(snapshot, 0).views[0].age_ms, 0u);
}

}  // namespace
}  // namespace qel::core
