// The parts of the Brannic writes and the message-state scan that need no `bn`: the reaction's
// operation id and reason, the read-back comparison, and every rule of the history scan over
// pages given by the test.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "desktop/agents/brannic_writes.h"
#include "desktop/agents/message_states.h"

namespace qel::desktop::decide {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The id is 64 characters long: the 9 of "qel-mark-" and 55 hex digits. The pinned ids fix the
// exact text, while the comparisons at the end show that the same five arguments give the same id
// again and that a changed reason or first argument gives another.
TEST(ReactionOpId, FixedFormEqualForEqualReactions) {
  const std::string id = reaction_op_id("owner", "ops", "MSG-1", "go", "");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_TRUE(id.starts_with("qel-mark-"));
  // The search starts at index 9, just behind the prefix, so npos means that the other 55
  // characters are all lower-case hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  // Pinned: the tag and the JSON text behind the digest never change, or repeated reactions
  // would stop being one write at `bn`.
  EXPECT_EQ(id, "qel-mark-cf01e4c3083578acc1ce878318ce4e28cc34950563eb5e2c549edfc");
  // The reason here holds a two-byte letter, a quote, a backslash and a control character, which
  // are the places where JSON writers differ in escaping. A change in how the text is written
  // would change this digest even if the plain id above stayed the same.
  EXPECT_EQ(reaction_op_id("owner", "ops", "MSG-1", "go", "\xc3\xa9\"\\\x01"),
            "qel-mark-f85745c25080dc56c39fef6bc5134cbe7f253a3b6a284ff23409832");
  EXPECT_EQ(id, reaction_op_id("owner", "ops", "MSG-1", "go", ""));
  EXPECT_NE(id, reaction_op_id("owner", "ops", "MSG-1", "go", "later"));
  EXPECT_NE(id, reaction_op_id("other", "ops", "MSG-1", "go", ""));
}

TEST(ReactionReason, ControlsRemovedThenCutTo300Scalars) {
  // The literal is split before "d" because a hex escape takes every hex digit that follows, so
  // "\x7fd" would be read as one escape.
  EXPECT_EQ(normalised_reason("a\tb\nc\x7f" "d"), "abcd");
  EXPECT_EQ(normalised_reason("\xc2\x85x"), "x");  // U+0085 is a control too
  std::string long_reason;
  for (int i = 0; i < 301; ++i) long_reason += "\xc3\xa9";  // é, two bytes
  // The limit counts characters and not bytes: 301 letters of two bytes are 602 bytes, and the 300
  // that are kept are 600. The cut therefore never falls inside a letter here.
  EXPECT_EQ(normalised_reason(long_reason), long_reason.substr(0, 600));
  // This pins the order of the two steps. If the cut to 300 came first, the five line breaks would
  // use up part of it and only 295 x would be left.
  EXPECT_EQ(normalised_reason(std::string(5, '\n') + std::string(300, 'x') + "y"),
            std::string(300, 'x'));
}

TEST(Readback, MatchesOnlyTheSentMessage) {
  const json readback = {{"id", "MSG-9"},
                         {"channel", "ops"},
                         {"author", "owner"},
                         {"content", "hello"},
                         {"tags", {"reply:MSG-1"}}};
  EXPECT_TRUE(matches_readback(readback, "MSG-9", "ops", "owner", "hello"));
  // White space at the end of the sent text is ignored, including the Unicode em space, so a
  // message stored without it still matches.
  EXPECT_TRUE(matches_readback(readback, "MSG-9", "ops", "owner", "hello\n \xe2\x80\x83"));
  EXPECT_FALSE(matches_readback(readback, "MSG-8", "ops", "owner", "hello"));
  EXPECT_FALSE(matches_readback(readback, "MSG-9", "dev", "owner", "hello"));
  EXPECT_FALSE(matches_readback(readback, "MSG-9", "ops", "other", "hello"));
  json kept_break = readback;
  kept_break["content"] = "hello\n";
  // Only the sent text is trimmed. The sent "hello\n" becomes "hello", while the content read back
  // is compared as it stands and still has its line break, so the two differ.
  EXPECT_FALSE(matches_readback(kept_break, "MSG-9", "ops", "owner", "hello\n"));
  // With no reply expected, a reply tag on the message is no obstacle.
  EXPECT_TRUE(matches_reply(readback, std::nullopt));
  EXPECT_TRUE(matches_reply(readback, "MSG-1"));
  EXPECT_FALSE(matches_reply(readback, "MSG-2"));
  // The tags must be a list: the right tag given as a bare string does not count.
  EXPECT_FALSE(matches_reply(json{{"tags", "reply:MSG-1"}}, "MSG-1"));
}

TEST(StateSubject, NamesTheRoom) {
  // The room must be followed by a dash. Without that rule "OBS-opsx-7", which belongs to a room
  // "opsx", would also pass for "ops".
  EXPECT_TRUE(valid_state_subject("ops", "OBS-ops-7"));
  EXPECT_FALSE(valid_state_subject("ops", "OBS-opsx-7"));
  EXPECT_FALSE(valid_state_subject("ops", "OBS-ops7"));
  EXPECT_FALSE(valid_state_subject("ops", "obs-ops-7"));
  EXPECT_FALSE(valid_state_subject("ops", "OBS-ops-7/x"));
}

const std::string MARKER = "[Message state:OBS-ops-7]";

// The defaults make an item that passes the scan for room "ops", so a broken case needs to change
// just the one value it is about. The scan has no rule for `by`; it is there to show that further
// fields reach the result.
json item(const std::string& id, std::int64_t seq, const std::string& channel = "ops",
          const std::string& content = MARKER + " v") {
  return {{"id", id}, {"seq", seq}, {"channel", channel}, {"content", content}, {"by", "a"}};
}

// Pages by the cursor sent ("first" for none); the cursors asked for are recorded.
struct Pages {
  // Declaring the other constructor takes away the implicit default one, which the tests need when
  // they fill `pages` afterwards.
  Pages() = default;
  explicit Pages(std::map<std::string, json> given) : pages(std::move(given)) {}
  std::map<std::string, json> pages;
  std::vector<std::string> asked;
  Reply operator()(std::optional<std::int64_t> before) {
    const std::string key = before ? std::to_string(*before) : "first";
    // The cursor is recorded before the lookup, so a request for a page that does not exist is
    // counted too.
    asked.push_back(key);
    auto found = pages.find(key);
    // A cursor the test did not foresee gives an error, which makes a scan that asks for one page
    // too many fail visibly.
    if (found == pages.end()) return fail("no such page");
    return found->second;
  }
};

Reply scan(Pages& pages, std::chrono::steady_clock::duration budget = HISTORY_TIME_BUDGET) {
  // std::ref hands over the caller's own object. With a copy, the cursors would be recorded in the
  // copy and `asked` would stay empty here.
  return collect_message_states("ops", MARKER, std::ref(pages), budget);
}

TEST(MessageStates, OnePageAndTwoPages) {
  Pages one{{{"first", {{"items", {item("OBS-ops-7", 9), item("M-2", 5), item("M-1", 3)}},
                        {"next_before", nullptr}}}}};
  auto result = scan(one);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ((*result)["complete"], true);
  EXPECT_EQ((*result)["channel"], "ops");
  EXPECT_EQ((*result)["items"].size(), 3u);
  EXPECT_EQ((*result)["items"][0]["by"], "a");

  // A next cursor equal to the page's smallest seq is accepted; an empty page goes on when
  // `scanned` says it looked at something.
  Pages three{{{"first", {{"items", {item("M-3", 9), item("M-2", 5)}}, {"next_before", 5}}},
               {"5", {{"items", json::array()}, {"next_before", 4}, {"scanned", 200}}},
               {"4", {{"items", {item("M-1", 1)}}, {"next_before", nullptr}}}}};
  result = scan(three);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ((*result)["items"].size(), 3u);
  EXPECT_EQ((*result)["complete"], true);
  // The empty page for cursor 5 does not end the scan: it reports 200 scanned and a lower cursor,
  // so page 4 is asked for next.
  EXPECT_EQ(three.asked, (std::vector<std::string>{"first", "5", "4"}));
}

TEST(MessageStates, BrokenPagesFailTheWholeScan) {
  // The cursor 9 equals the only seq on this page, which is allowed, so the scan goes on and any
  // failure comes from the second page.
  const json ok_first = {{"items", {item("M-3", 9)}}, {"next_before", 9}};
  // The sentences also show the order of the tests on an item: id first, then seq, then the rest,
  // since an item with seq 1.5 and no channel is reported for its cursor. The values sit just past
  // the limits: 201 items against 200, and a cursor one above the largest signed 64-bit number. A
  // cursor must be at least 1, must not exceed the smallest seq on its page and must fall from
  // page to page, or the scan could circle without end.
  struct Case {
    json first, second;  // second: the page for cursor 9 (null: not asked)
    const char* sentence;
  } cases[] = {
      {{{"next_before", nullptr}}, nullptr, "Invalid history page"},
      {{{"items", json::array({json{{"x", 1}}})}, {"next_before", nullptr}}, nullptr,
       "Invalid revision id"},
      {json::array(), nullptr, "Invalid history page"},
      {{{"items", {item("M-1", 1)}}}, nullptr, "History coverage unavailable"},
      {{{"items", json::array()}, {"next_before", "5"}}, nullptr, "Invalid history cursor"},
      {{{"items", json::array()}, {"next_before", 9223372036854775808u}},
       nullptr,
       "Invalid history cursor"},
      {{{"items", json(std::vector<json>(201, item("M-1", 1)))}, {"next_before", nullptr}},
       nullptr,
       "History page exceeded limit"},
      {{{"items", {{{"id", "M-1"}, {"seq", 1.5}}}}, {"next_before", nullptr}},
       nullptr,
       "Invalid revision cursor"},
      {{{"items", {item("M-1", 1, "dev")}}, {"next_before", nullptr}},
       nullptr,
       "Invalid history revision"},
      {{{"items", {item("M-1", 1, "ops", "[Message state:OBS-ops-8] v")}}, {"next_before", nullptr}},
       nullptr,
       "Invalid history revision"},
      {{{"items", {item("M-1", 0)}}, {"next_before", nullptr}}, nullptr, "Invalid history revision"},
      {{{"items", {item("-M", 1)}}, {"next_before", nullptr}}, nullptr, "Invalid history revision"},
      {{{"items", json::array()}, {"next_before", 0}, {"scanned", 5}},
       nullptr,
       "Invalid history cursor"},
      {{{"items", json::array()}, {"next_before", 5}, {"scanned", 0}},
       nullptr,
       "Invalid history cursor"},
      {{{"items", json::array()}, {"next_before", 5}}, nullptr, "Invalid history cursor"},
      {{{"items", {item("M-1", 4)}}, {"next_before", 5}}, nullptr, "Invalid history cursor"},
      // second pages: cursor not below the one sent, seq not below it, an id seen before
      {ok_first, {{"items", json::array()}, {"next_before", 9}, {"scanned", 1}},
       "Invalid history cursor"},
      {ok_first, {{"items", {item("M-2", 9)}}, {"next_before", nullptr}}, "Invalid history revision"},
      {ok_first, {{"items", {item("M-3", 2)}}, {"next_before", nullptr}}, "Invalid history revision"},
      {ok_first, {{"items", {item("M-2", 2)}}}, "History coverage unavailable"},
  };
  for (const auto& c : cases) {
    Pages pages{{{"first", c.first}}};
    // Page 9 exists only for the rows that need it. If the scan went past a bad first page, it
    // would meet "no such page" and the sentence would not match.
    if (!c.second.is_null()) pages.pages["9"] = c.second;
    auto result = scan(pages);
    // In the rows that start with `ok_first`, one good item has been read by then. It is not
    // handed out as a partial result, because a broken page, unlike a reached bound, is an error.
    ASSERT_FALSE(result) << c.first.dump() << " " << c.second.dump();
    EXPECT_EQ(result.message(), c.sentence) << c.first.dump() << " " << c.second.dump();
  }
  Pages failing;
  // An error from the page source is passed on with its own words.
  EXPECT_EQ(scan(failing).message(), "no such page");
}

TEST(MessageStates, BoundsEndTheScanIncomplete) {
  // Ten full pages, each with a next cursor: all their items, not complete, no eleventh page.
  Pages ten;
  // The first page holds seq 100000 down to 99801. The loop leaves `seq` at 99800, so seq + 1 =
  // 99801 is the smallest seq on the page and serves as both the next cursor and the key of the
  // next page.
  std::int64_t seq = 100'000;
  std::string key = "first";
  for (int page = 0; page < 10; ++page) {
    json items = json::array();
    for (int i = 0; i < 200; ++i, --seq) items.push_back(item("M-" + std::to_string(seq), seq));
    ten.pages[key] = {{"items", items}, {"next_before", seq + 1}};
    key = std::to_string(seq + 1);
  }
  auto result = scan(ten);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ((*result)["items"].size(), 2000u);
  EXPECT_EQ((*result)["complete"], false);
  // The tenth page still names a cursor, but no page is stored for it. An eleventh request would
  // turn the result into an error.
  EXPECT_EQ(ten.asked.size(), 10u);

  // The item that passes 2 MiB in total is left out, and the scan ends there.
  const std::string big(700'000, 'x');
  // Two big items make about 1.4 million bytes and fit; the third brings the total to over
  // 2,100,000, past the 2,097,152 of 2 MiB. The small M-1 would still fit but is not taken either,
  // so the scan stops at the first item that is too much instead of looking for smaller ones. That
  // is why the result is incomplete although the page names no next cursor.
  Pages large{{{"first", {{"items",
                           {item("M-4", 4, "ops", MARKER + big), item("M-3", 3, "ops", MARKER + big),
                            item("M-2", 2, "ops", MARKER + big), item("M-1", 1)}},
                          {"next_before", nullptr}}}}};
  result = scan(large);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ((*result)["items"].size(), 2u);
  EXPECT_EQ((*result)["complete"], false);

  // The time budget is tested before each page.
  Pages slow{{{"first", {{"items", {item("M-2", 5)}}, {"next_before", 5}}},
              {"5", {{"items", {item("M-1", 1)}}, {"next_before", nullptr}}}}};
  result = collect_message_states(
      "ops", MARKER,
      [&](std::optional<std::int64_t> before) {
        // The first page starts within the 10 ms and is kept although it takes at least 30 ms. By
        // the second test the budget is spent, so page 5 is not asked for. A slow machine only
        // makes the wait longer and does not change this.
        std::this_thread::sleep_for(30ms);
        return slow(before);
      },
      10ms);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ((*result)["items"].size(), 1u);
  EXPECT_EQ((*result)["complete"], false);
}

}  // namespace
}  // namespace qel::desktop::decide
