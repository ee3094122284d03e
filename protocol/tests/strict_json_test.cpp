// The strict reader and the writer on records of their own, as other documents use them.

#include "protocol/strict_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/codec.h"
#include "protocol/json_writer.h"

namespace qel::protocol {
namespace {

struct Window {
  std::uint32_t width = 0;
  std::optional<std::string> title;
  bool operator==(const Window&) const = default;
};

struct Layout {
  std::string schema;
  std::vector<Window> windows;
  std::vector<std::string> tags;
  std::optional<Window> focused;
  std::uint8_t level = 0;
  bool operator==(const Layout&) const = default;
};

struct Open {
  std::string path;
  bool operator==(const Open&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
using Action = std::variant<Open, Close>;

}  // namespace

// A specialisation must stand in a namespace that encloses json::Record, so the unnamed namespace
// is closed before these and reopened after them.
template <>
struct json::Record<Window> {
  static constexpr std::string_view name = "Window";
  template <class Visit, class Self>
  static void fields(Visit& visit, Self& self) {
    // The order of the visits is the order of the written keys, and the names are the ones that
    // refusals quote. Self is a template parameter, so one list can serve a const record as well
    // as one being filled.
    visit("width", self.width);
    // An absent title is left out of the text, whereas focused in Layout, visited without this
    // option, is written as null.
    visit("title", self.title, omit_when_absent);
  }
};

template <>
struct json::Record<Layout> {
  static constexpr std::string_view name = "Layout";
  template <class Visit, class Self>
  static void fields(Visit& visit, Self& self) {
    visit("schema", self.schema);
    visit("windows", self.windows);
    visit("tags", self.tags);
    visit("focused", self.focused);
    visit("level", self.level);
  }
};

template <>
struct json::Record<Open> {
  static constexpr std::string_view name = "Open";
  template <class Visit, class Self>
  static void fields(Visit& visit, Self& self) {
    visit("path", self.path);
  }
};

// With no fields visited, a Close object may hold nothing but its tag; another key is refused with
// "there are no fields".
template <>
struct json::Record<Close> {
  static constexpr std::string_view name = "Close";
  template <class Visit, class Self>
  static void fields(Visit&, Self&) {}
};

template <>
struct json::Tagged<Action> {
  static constexpr std::string_view name = "Action";
  static constexpr std::string_view key = "action";
  // Listed in the order of the alternatives in Action, which ties open to Open and close to Close.
  static constexpr std::array<std::string_view, 2> tags = {"open", "close"};
};

namespace {

// Gives "accepted" for a text that decoded, so a missing refusal fails the comparison with a
// readable word.
std::string refusal(const auto& result) {
  if (result.ok()) return "accepted";
  const std::string& message = result.message();
  return message.substr(0, message.rfind(" at line "));
}

TEST(StrictJson, ReadsNestedRecordsListsAndOptionals) {
  const auto layout = json::decode<Layout>(
      R"({"level":2,"tags":["a","\u00e9"],"windows":[{"width":80},{"title":"t","width":1}],)"
      R"("schema":"s.v1"})");
  ASSERT_TRUE(layout.ok()) << layout.message();
  const Layout expected{"s.v1", {{80, {}}, {1, "t"}}, {"a", "\xC3\xA9"}, {}, 2};
  EXPECT_EQ(*layout, expected);
  // Keys in declared order; an absent title left out; characters kept as UTF-8.
  EXPECT_EQ(json::encode(*layout),
            "{\"schema\":\"s.v1\",\"windows\":[{\"width\":80},{\"width\":1,"
            "\"title\":\"t\"}],\"tags\":[\"a\",\"\xC3\xA9\"],"
            "\"focused\":null,\"level\":2}");
}

TEST(StrictJson, RefusesInNestedRecordsToo) {
  // Three valid fields without the braces; the cases that use it add windows or focused, so the
  // refusal comes from what they add.
  const char* base = R"("schema":"s","tags":[],"level":0)";
  struct Case {
    std::string json;
    const char* message;
  };
  const Case cases[] = {
      {std::string("{") + base + R"(,"windows":[{"width":1,"w":2}]})",
       "unknown field `w`, expected `width` or `title`"},
      {std::string("{") + base + R"(,"windows":[{"title":null}]})", "missing field `width`"},
      {std::string("{") + base + R"(,"windows":[],"focused":{"width":1,"width":2}})",
       "duplicate field `width`"},
      {std::string("{") + base + R"(,"windows":[[]]})",
       "invalid type: sequence, expected struct Window"},
      {std::string("{") + base + R"(,"windows":{}})", "invalid type: map, expected a sequence"},
      {std::string(R"({"schema":"s","level":0,"windows":[],"tags":[1]})"),
       "invalid type: integer `1`, expected a string"},
      {std::string(R"({"schema":"s","tags":[],"windows":[],"level":256})"),
       "invalid value: integer `256`, expected u8"},
      {std::string(R"({"schema":"s","tags":[],"windows":[]})"), "missing field `level`"},
      {std::string(R"({"schema":"\x"})"), "invalid escape"},
      {std::string("{\"schema\":\"a\x01\"}"),
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {std::string("{\"schema\":\"a\xC3\"}"), "invalid unicode code point"},
      {std::string(R"({"schema":"\ud800"})"), "invalid unicode code point"},
      {std::string(R"({"schema":"s",})"), "trailing comma"},
      {std::string(R"({"schema" "s"})"), "expected `:`"},
      {std::string(R"({schema:1})"), "key must be a string"},
      {std::string(R"({"level":01})"), "expected `,` or `}`"},
      {std::string(R"({"level":tru})"), "expected ident"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(json::decode<Layout>(c.json)), c.message) << c.json;
}

TEST(StrictJson, ReadsTaggedUnionsUnderTheirOwnKey) {
  // The tag comes second here, so the reader has to look ahead for it before it can know that path
  // belongs to Open.
  EXPECT_EQ(*json::decode<Action>(R"({"path":"/x","action":"open"})"), Action(Open{"/x"}));
  EXPECT_EQ(json::encode(Action(Open{"/x"})), R"({"action":"open","path":"/x"})");
  EXPECT_EQ(json::encode(Action(Close{})), R"({"action":"close"})");
  EXPECT_EQ(refusal(json::decode<Action>(R"({"action":"close","path":"/x"})")),
            "unknown field `path`, there are no fields");
  EXPECT_EQ(refusal(json::decode<Action>(R"({"action":"shut"})")),
            "unknown variant `shut`, expected `open` or `close`");
  EXPECT_EQ(refusal(json::decode<Action>(R"({"path":"/x"})")), "missing field `action`");
}

// Values looked past while the tag is sought are checked, however deep, without recursion.
TEST(StrictJson, DeepNestingIsRefusedNotOverflowed) {
  const std::size_t depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  // x stands before the tag, so its value is looked past first, and the depth limit ends that
  // before the key itself is judged. A reader calling itself once per bracket could run out of
  // stack at this depth.
  EXPECT_EQ(refusal(decode_operation(R"({"x":)" + deep + R"(,"type":"stop"})")),
            "recursion limit exceeded");
  // Moderate nesting gets through the look ahead, and the refusal comes once stop is known to have
  // no fields. The next check shows that a syntax error inside such a value is reported instead.
  EXPECT_EQ(refusal(decode_operation(R"({"x":[[{"a":[1,"b",null,true,-2.5e3]}]],"type":"stop"})")),
            "unknown field `x`, there are no fields");
  EXPECT_EQ(refusal(decode_operation(R"({"x":[1 2],"type":"stop"})")), "expected `,` or `]`");
}

TEST(StrictJson, LongFoundTextsAreCutInRefusals) {
  const std::string key(100000, 'k');
  const auto result = decode_operation(R"({"type":"stop",")" + key + R"(":1})");
  ASSERT_FALSE(result.ok());
  // The key alone has 100000 characters, so the bound holds only if the quoted part is cut; the
  // next check requires its beginning to be kept.
  EXPECT_LT(result.message().size(), 300u);
  EXPECT_EQ(result.message().rfind("unknown field `kkk", 0), 0u);
}

TEST(StrictJson, PositionsCountLinesAndColumns) {
  const auto result = decode_operation("{\"type\":\"read\",\n\"after\":-1}");
  // Columns count from 1 and start again after the line feed: "after" takes 1 to 7 and the colon
  // 8, so the minus sign is at 9. Empty input has no character to point at and gives column 0.
  EXPECT_EQ(result.message(), "invalid value: integer `-1`, expected u64 at line 2 column 9");
  EXPECT_EQ(decode_operation("").message(), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace qel::protocol
