// The saved session's document: its bytes, its reading and its rules; the grapheme counter
// that cuts titles and validates them.
#include <gtest/gtest.h>

#include "app/browser/session.h"
#include "app/logic/graphemes.h"

namespace qel::app::browser {
namespace {

// A is written in upper case and B in lower case, and Validation accepts the two together, so the
// id check has to take hex digits in either case.
const std::string A = "0E5C6B1A-1111-4AAA-8BBB-0123456789AB";
const std::string B = "0e5c6b1a-2222-4aaa-8bbb-0123456789ab";

TEST(AppBrowserGraphemes, CountsAndCutsClusters) {
  EXPECT_EQ(grapheme_count(""), 0u);
  EXPECT_EQ(grapheme_count("abc"), 3u);
  EXPECT_EQ(grapheme_count("e\u0301"), 1u);                             // combining accent
  EXPECT_EQ(grapheme_count("\U0001F468\u200D\U0001F469\u200D\U0001F467"), 1u);  // family
  // Four regional indicators pair up from the left, so they make two clusters, not one or four.
  EXPECT_EQ(grapheme_count("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7"), 2u);    // two flags
  // A byte that is not UTF-8 counts as one cluster of its own: a, the bad byte, b. The literal is
  // split because \xff would otherwise take the b as another hex digit.
  EXPECT_EQ(grapheme_count("a\xff" "b"), 3u);
  EXPECT_EQ(grapheme_prefix("e\u0301xyz", 2), "e\u0301x");
  EXPECT_EQ(grapheme_prefix("abc", 5), "abc");
  EXPECT_EQ(grapheme_prefix("abc", 0), "");
  std::string long_title;
  for (int i = 0; i < 300; ++i) long_title += "\U0001F600";
  const std::string cut = grapheme_prefix(long_title, 160);
  EXPECT_EQ(grapheme_count(cut), 160u);
  // Each emoji takes 4 bytes, so 160 whole clusters are 640 bytes; a cut inside a character would
  // give another size.
  EXPECT_EQ(cut.size(), 640u);
}

TEST(AppBrowserSession, WritesKeysInOrderCompactly) {
  Session session;
  session.selected = A;
  session.tabs = {{A, "https://example.com/a?b=\"c\"", "T\u00e9st", false}, {B, std::nullopt, "New tab", true}};
  // The comparison is byte for byte: key order is fixed, an absent url leaves its key out instead
  // of writing null, quotes are escaped and the accented letter stays raw UTF-8.
  EXPECT_EQ(encode_session(session),
            "{\"schema\":1,\"selected\":\"" + A + "\",\"tabs\":[{\"id\":\"" + A +
                "\",\"url\":\"https://example.com/a?b=\\\"c\\\"\",\"title\":\"T\u00e9st\",\"keepAwake\":false},"
                "{\"id\":\"" + B + "\",\"title\":\"New tab\",\"keepAwake\":true}]}");
  EXPECT_EQ(decode_session(encode_session(session)), session);
  EXPECT_EQ(encode_session(Session{}), "{\"schema\":1,\"tabs\":[]}");
}

TEST(AppBrowserSession, IgnoresUnknownKeysAndRefusesMissingOrMistyped) {
  // Keys may come in any order. The id "a" is no UUID and still decodes, because the form of ids
  // is left to valid_session.
  const auto read = decode_session(R"({"tabs":[{"keepAwake":true,"title":"x","id":"a","extra":[1]}],"schema":1,"more":{}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tabs.size(), 1u);
  EXPECT_FALSE(read->selected);
  EXPECT_FALSE(read->tabs[0].url);
  // An optional key may be absent but not null, 1.0 does not pass for the integer 1, and a
  // repeated key refuses the document instead of letting one value win.
  for (const char* refused : {
           "", "[]", "{", R"({"tabs":[]})", R"({"schema":1})", R"({"schema":"1","tabs":[]})",
           R"({"schema":1.0,"tabs":[]})", R"({"schema":1,"tabs":{}})", R"({"schema":1,"selected":null,"tabs":[]})",
           R"({"schema":1,"tabs":[{"title":"x","keepAwake":false}]})",
           R"({"schema":1,"tabs":[{"id":"a","title":"x","keepAwake":0}]})",
           R"({"schema":1,"tabs":[{"id":"a","url":null,"title":"x","keepAwake":false}]})",
           R"({"schema":1,"tabs":[],"tabs":[]})",
           R"({"schema":1,"tabs":[{"id":"a","id":"b","title":"x","keepAwake":false}]})",
       })
    EXPECT_FALSE(decode_session(refused)) << refused;
}

TEST(AppBrowserSession, Validation) {
  // Starts from a valid session and applies one change, so a refusal can only come from that
  // change.
  const auto with = [](auto change) {
    Session session;
    session.selected = A;
    session.tabs = {{A, "https://example.com/", "A", false}, {B, std::nullopt, "B", false}};
    change(session);
    return valid_session(session);
  };
  EXPECT_TRUE(with([](Session&) {}));
  EXPECT_TRUE(with([](Session& s) { s.selected.reset(); }));
  EXPECT_TRUE(with([](Session& s) { s.tabs.clear(), s.selected.reset(); }));
  EXPECT_FALSE(with([](Session& s) { s.schema = 2; }));
  EXPECT_FALSE(with([](Session& s) { s.tabs[1].id = A; }));
  EXPECT_FALSE(with([](Session& s) { s.selected = "0E5C6B1A-3333-4AAA-8BBB-0123456789AB"; }));
  EXPECT_FALSE(with([](Session& s) { s.tabs[1].id = "0E5C6B1A11114AAA8BBB0123456789AB"; }));
  EXPECT_FALSE(with([](Session& s) { s.tabs[1].id = "0E5C6B1A-1111-4AAA-8BBB-0123456789AG"; }));
  EXPECT_FALSE(with([](Session& s) { s.tabs[0].url = "http://127.0.0.1:8080/"; }));
  EXPECT_FALSE(with([](Session& s) { s.tabs[0].url = "not a url"; }));
  // The prefix is 20 bytes long, so 16365 more make 16385, one over the limit of 16384; the next
  // case lands exactly on it.
  EXPECT_FALSE(with([](Session& s) { s.tabs[0].url = "https://example.com/" + std::string(16365, 'a'); }));
  EXPECT_TRUE(with([](Session& s) { s.tabs[0].url = "https://example.com/" + std::string(16364, 'a'); }));
  EXPECT_FALSE(with([](Session& s) { s.tabs[0].title = std::string(161, 'x'); }));
  // These 160 emoji are 640 bytes and still pass: the title limit counts clusters, not bytes.
  EXPECT_TRUE(with([](Session& s) {
    s.tabs[0].title.clear();
    for (int i = 0; i < 160; ++i) s.tabs[0].title += "\U0001F600";
  }));
  // Pads the number to twelve digits, so 7 ends in 000000000007: each id is well formed and
  // unique, and only the count can decide the result.
  const auto tabs = [](std::size_t count) {
    Session session;
    for (std::size_t i = 0; i < count; ++i) {
      std::string number = std::to_string(i);
      const std::string id = "00000000-0000-4000-8000-" + std::string(12 - number.size(), '0') + number;
      session.tabs.push_back({id, std::nullopt, "t", false});
    }
    return valid_session(session);
  };
  EXPECT_TRUE(tabs(200));
  EXPECT_FALSE(tabs(201));
}

}  // namespace
}  // namespace qel::app::browser
