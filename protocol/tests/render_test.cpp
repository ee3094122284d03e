/*
 * Pins the one-line text that render gives for a response: the kind, then its fields by name in
 * braces. One table covers the layout, the other the escaping inside quoted strings.
 */
#include <gtest/gtest.h>

#include "protocol/codec.h"

namespace qel::protocol {
namespace {

TEST(Render, ShowsTheKindAndEveryFieldOnOneLine) {
  struct Case {
    Response response;
    const char* expected;
  };
  // An optional shows as Some(...) or None, an empty list as [], and byte data as decimal numbers.
  // A record inside a list carries its own type name, like PresenceView.
  const Case cases[] = {
      {response::Error{"session exited"}, R"(Error { message: "session exited" })"},
      {response::Ack{false}, "Ack { duplicate: false }"},
      {response::Lease{3}, "Lease { generation: 3 }"},
      {response::Resized{true, "abc"}, R"(Resized { applied: true, follows: Some("abc") })"},
      {response::Resized{true, {}}, "Resized { applied: true, follows: None }"},
      {response::Output{1, 3, false, {104, 105}, false},
       "Output { start: 1, next: 3, gap: false, data: [104, 105], exited: false }"},
      {response::Presence{{{"v", "Desk", "app", 7}}, {}, false, 12},
       R"(Presence { views: [PresenceView { view: "v", label: "Desk", kind: "app", age_ms: 7 }], )"
       R"(controller: None, controller_known: false, controller_idle_ms: Some(12) })"},
      {response::Screen{2, 1, {}, 0, 0, true},
       "Screen { cols: 2, rows: 1, lines: [], cursor_col: 0, cursor_row: 0, exited: true }"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.response), c.expected);
}

TEST(Render, EscapesSpecialAndInvisibleCharacters) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"a\\b\r\t", R"("a\\b\r\t")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"e\xCC\x81", R"("e\u{301}")"},                       // combining acute accent
      {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},  // format character
      {"nb\xC2\xA0sp", R"("nb\u{a0}sp")"},                  // a separator other than the space
      {"\xEE\x80\x80", R"("\u{e000}")"},                    // private use
      {"caf\xC3\xA9 \xE2\x94\x80 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x94\x80 \xF0\x9F\x98\x80\""},
      {"it's", R"("it's")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(response::Error{c.text}), std::string("Error { message: ") + c.shown + " }")
        << c.text;
  }
  EXPECT_EQ(render(response::Error{std::string("a\0b", 3)}), R"(Error { message: "a\0b" })");
}

}  // namespace
}  // namespace qel::protocol
