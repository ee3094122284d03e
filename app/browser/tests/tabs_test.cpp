// The tab list: selection as tabs close, the limits, the closed-tab stack, titles, the
// workspace's list and the saved session.
#include <gtest/gtest.h>

#include "app/browser/tabs.h"
#include "app/logic/graphemes.h"

namespace qel::app::browser {
namespace {

using namespace std::chrono_literals;

// The fixed part has 24 characters and the padded number 12, so 37 bytes hold the id with its
// closing NUL. The result has the UUID form that valid_session asks for in the round-trip test.
std::string id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// Each add selects the new tab, so the list comes back with its last tab selected; several tests
// below rely on that.
TabList with_tabs(int count, TimePoint now = TimePoint{}) {
  TabList list;
  for (int i = 0; i < count; ++i) EXPECT_TRUE(list.add(id(i), now));
  return list;
}

TEST(AppBrowserTabs, CloseMovesTheSelectionLikeTheStrip) {
  struct Case {
    int select, close;
    std::string expected;  // id left selected
  } cases[] = {
      {1, 1, id(2)},  // the selected middle tab: its right neighbour moves in
      {2, 2, id(1)},  // the selected last tab: the new last tab
      {2, 0, id(2)},  // a tab to the left: the same tab stays selected
      {0, 2, id(0)},  // a tab to the right
  };
  // Every case starts from a fresh list of ids 0, 1, 2. Closing the selected tab 1 keeps index 1,
  // which now holds id 2; closing tab 0 while 2 is selected has to lower the index from 2 to 1 to
  // stay on the same tab.
  for (const auto& c : cases) {
    TabList list = with_tabs(3);
    ASSERT_TRUE(list.select(id(c.select), TimePoint{}));
    ASSERT_TRUE(list.close(id(c.close)));
    EXPECT_EQ(list.selected()->id, c.expected) << c.select << " " << c.close;
  }
  TabList one = with_tabs(1);
  EXPECT_TRUE(one.close(id(0)));
  EXPECT_EQ(one.selected(), nullptr);
  // Index 0 is also what an empty list reports, so callers must check selected() for null before
  // using the index.
  EXPECT_EQ(one.selected_index(), 0u);
  EXPECT_TRUE(one.snapshot().empty());
  EXPECT_FALSE(one.close("unknown"));
}

TEST(AppBrowserTabs, TwoHundredTabsAtMost) {
  TabList list = with_tabs(200);
  EXPECT_FALSE(list.has_room());
  EXPECT_FALSE(list.add(id(200), TimePoint{}));
  EXPECT_EQ(list.tabs().size(), 200u);
  EXPECT_EQ(list.selected()->id, id(199));
  ASSERT_TRUE(list.close(id(0)));
  // Closing one tab and adding another brings the list back to 200 while one closed tab waits, so
  // the reopen below can fail only for lack of room.
  ASSERT_TRUE(list.add(id(200), TimePoint{}));
  EXPECT_FALSE(list.reopen());  // at the limit the stack stays as it is
  EXPECT_EQ(list.closed_count(), 1u);
}

TEST(AppBrowserTabs, TwentyOneClosesKeepTheNewestTwenty) {
  TabList list = with_tabs(21);
  // Tab 0 closes first and is the one the stack of twenty drops. Its URL marks it: no reopened tab
  // may carry one.
  list.tabs()[0].url = "https://example.com/first";
  list.tabs()[20].keep_awake = true;
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(list.close(id(i)));
  EXPECT_EQ(list.closed_count(), 20u);
  // Reopening runs from the newest close, id 20, back to id 1, and selects each tab it brings
  // back. The tab returns asleep but keeps its keep_awake flag.
  for (int i = 20; i >= 1; --i) {
    ASSERT_TRUE(list.reopen());
    const Tab& tab = *list.selected();
    EXPECT_EQ(tab.id, id(i));
    EXPECT_FALSE(tab.awake);
    EXPECT_FALSE(tab.url);  // it closed on the new-tab page
    EXPECT_EQ(tab.keep_awake, i == 20);
  }
  EXPECT_FALSE(list.reopen());
  EXPECT_EQ(list.tabs().size(), 20u);
}

TEST(AppBrowserTabs, SelectionStampsHiddenTimes) {
  const TimePoint start{}, later = start + 5s, unknown = start + 9s;
  TabList list = with_tabs(2, start);
  // A refused selection must leave the stamps alone, hence a time of its own that would show up in
  // hidden_at.
  EXPECT_FALSE(list.select("unknown", unknown));
  EXPECT_EQ(list.tabs()[1].hidden_at, start);
  ASSERT_TRUE(list.select(id(1), later));  // reselecting stamps too
  EXPECT_EQ(list.tabs()[1].hidden_at, later);
  EXPECT_FALSE(list.select_index(2, unknown));
  // Moving to tab 0 stamps tab 1, the one being left, with the time of the switch.
  ASSERT_TRUE(list.select_index(0, later + 1s));
  EXPECT_EQ(list.tabs()[1].hidden_at, later + 1s);
  EXPECT_EQ(list.selected()->id, id(0));
}

TEST(AppBrowserTabs, TitlesUrlsAndTheWorkspaceList) {
  TabList list = with_tabs(2);
  // The reference stays good because this test neither adds nor closes a tab after taking it.
  Tab& tab = list.tabs()[0];
  std::string long_title;
  for (int i = 0; i < 300; ++i) long_title += "\u00e9";
  list.record_title(tab, long_title);
  EXPECT_EQ(grapheme_count(tab.title), 160u);
  // The live page title is stored uncut; strip_label cuts it to 20 clusters and snapshot to 160
  // when they read it.
  tab.page_title = long_title;
  EXPECT_EQ(TabList::strip_label(tab), grapheme_prefix(long_title, 20));
  EXPECT_EQ(grapheme_count(list.snapshot()[0].title), 160u);
  list.record_title(tab, std::nullopt);  // a page without a title keeps the recorded one
  EXPECT_EQ(grapheme_count(tab.title), 160u);
  tab.page_title = "";  // an empty page title is shown while awake
  EXPECT_EQ(list.snapshot()[0].title, "");
  // Once asleep, the label goes back to the recorded title, although page_title is still the empty
  // string. The suffix comes on top of the 20 clusters.
  tab.awake = false;
  EXPECT_EQ(TabList::strip_label(tab), grapheme_prefix(long_title, 20) + " \u00b7 asleep");

  // An address the browser may not show returns false and leaves the last accepted one in place.
  EXPECT_TRUE(list.record_url(tab, "https://example.com/a"));
  EXPECT_FALSE(list.record_url(tab, "about:blank"));
  EXPECT_FALSE(list.record_url(tab, "http://127.0.0.1/"));
  EXPECT_EQ(tab.url, "https://example.com/a");

  const auto rows = list.snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].sleeping);
  EXPECT_FALSE(rows[0].selected);
  EXPECT_EQ(rows[1].title, "New tab");
  EXPECT_TRUE(rows[1].selected);
  EXPECT_FALSE(rows[1].sleeping);
}

TEST(AppBrowserTabs, SessionRoundTripRestoresAsleep) {
  TabList list = with_tabs(3);
  list.tabs()[1].url = "https://example.com/b";
  // The live title goes into the saved session, although no record_title call has stored it.
  list.tabs()[1].page_title = "Live";
  list.tabs()[2].keep_awake = true;
  ASSERT_TRUE(list.select(id(1), TimePoint{}));
  const Session saved = list.session();
  EXPECT_EQ(saved.selected, id(1));
  EXPECT_EQ(saved.tabs[1].title, "Live");
  EXPECT_TRUE(valid_session(saved));

  TabList restored;
  const TimePoint now = TimePoint{} + 1h;
  restored.restore(saved, now);
  ASSERT_EQ(restored.tabs().size(), 3u);
  EXPECT_EQ(restored.selected()->id, id(1));
  for (const auto& tab : restored.tabs()) {
    EXPECT_FALSE(tab.awake);
    EXPECT_EQ(tab.hidden_at, now);
    // The earliest time the type can hold, not the moment of the restore: restoring a tab does not
    // count as interacting with it.
    EXPECT_EQ(tab.interacted_at, TimePoint::min());
  }
  EXPECT_EQ(restored.tabs()[1].url, "https://example.com/b");
  EXPECT_TRUE(restored.tabs()[2].keep_awake);

  // Without a saved selection the first tab is selected. Each restore replaces the whole list, so
  // an empty session empties it, and the session written from it names no selected tab.
  Session unnamed = saved;
  unnamed.selected.reset();
  restored.restore(unnamed, now);
  EXPECT_EQ(restored.selected_index(), 0u);
  restored.restore(Session{}, now);
  EXPECT_TRUE(restored.tabs().empty());
  EXPECT_FALSE(restored.session().selected);
}

}  // namespace
}  // namespace qel::app::browser
