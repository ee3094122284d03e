// Conversation pages: which lines become messages, how their text is trimmed and cut, and
// paging backwards through a transcript by the cursor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "desktop/agents/conversation.h"
#include "support/conversation_reference.h"
#include "support/transcript_writer.h"

namespace qel::desktop::agent_log {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

// Gives each test a transcript in a fresh directory, read through one descriptor that stays open
// while the file is rewritten.
class Conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "qel-conversation-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    path_ = dir_ / "transcript.jsonl";
  }
  void TearDown() override {
    // The descriptor stays -1 in a test that never opened the file.
    if (fd_ >= 0) ::close(fd_);
    fs::remove_all(dir_);
  }
  int open_with(const std::string& text) {
    // The temporary stream is closed, and so flushed, at the end of this statement; the whole text
    // is on disk before the descriptor is used. Opening it truncates the same file rather than
    // making a new one, so a descriptor from an earlier call sees the new text.
    std::ofstream(path_, std::ios::binary) << text;
    // Opened once per test: the random test calls this in every round and gets the same descriptor
    // back, which TearDown closes once.
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_;
  }
  fs::path dir_, path_;
  int fd_ = -1;
};

std::vector<std::string> texts(const std::vector<ConversationMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) out.push_back(message.text);
  return out;
}

// One transcript line and the text it must show as a message.
struct ShownCase {
  std::string line;
  const char* text;  // nullptr: not shown
};

// ASSERT_TRUE leaves only this helper, before the empty optional would be read; the caller's loop
// goes on with the next case, and the streamed line tells which one failed.
void expect_shown(const ShownCase& c) {
  auto message = conversation_message(c.line);
  if (!c.text) {
    EXPECT_FALSE(message) << c.line;
  } else {
    ASSERT_TRUE(message) << c.line;
    EXPECT_EQ(message->text, c.text) << c.line;
  }
}

TEST(ConversationMessage, FiltersAndTrims) {
  const std::string t = TIME;
  // Trimming covers the ideographic space U+3000 (e3 80 80) as well as ASCII blanks. Text items
  // are joined with a newline, and an item whose text is a number is passed over, so "a", a tool
  // result, "b" and 5 give "a\nb". "<command-name>" hides a message but "<commands are fine>" does
  // not, so the hidden prefix is longer than "<command". A flag hides a line only when it is the
  // boolean true: "isMeta":"yes" is still shown. Assistant content given as a plain string is not
  // shown, while user content may be one.
  const ShownCase cases[] = {
      {user_text("  \xe3\x80\x80word\n\t"), "word"},
      {user_items(
           {text_item("a"), tool_result("x"), text_item("b"), {{"type", "text"}, {"text", 5}}}),
       "a\nb"},
      {user_items(json::array({tool_result("x")})), nullptr},
      {user_text("<command-name>/clear</command-name>"), nullptr},
      {user_text("  <local-command-stdout>x"), nullptr},
      {user_text("<system-reminder> x"), nullptr},
      {user_text("<commands are fine>"), "<commands are fine>"},
      {user_text(" \n "), nullptr},
      {assistant_items({text_item("answer"), tool_use("t1", "Bash", 1)}), "answer"},
      {line({{"timestamp", t}, {"message", {{"role", "assistant"}, {"content", "plain"}}}}),
       nullptr},
      {line({{"isMeta", true}, {"message", {{"role", "user"}, {"content", "meta"}}}}), nullptr},
      {line({{"isSidechain", true}, {"message", {{"role", "user"}, {"content", "side"}}}}),
       nullptr},
      {line({{"isMeta", "yes"}, {"message", {{"role", "user"}, {"content", "shown"}}}}), "shown"},
      {line({{"message", {{"role", "system"}, {"content", "x"}}}}), nullptr},
      {line({{"message", {{"role", "user"}, {"content", 5}}}}), nullptr},
      {"not json", nullptr},
      {"{\"message\":{\"role\":\"user\",\"content\":\"\xff\"}}", nullptr},
  };
  for (const auto& c : cases) expect_shown(c);
  // The second message has a numeric uuid and no timestamp: the reply must give an empty id for
  // the first and null for the second. The expected text has its members in alphabetical order,
  // and the page's cursor appears as "before".
  ConversationPage page;
  page.messages.push_back(*conversation_message(user_text("hi", "u-7")));
  page.messages.push_back(
      *conversation_message(R"({"message":{"role":"user","content":"x"},"uuid":3})"));
  page.cursor = 12;
  page.more = true;
  EXPECT_EQ(conversation_reply(page),
            R"({"before":12,"bound":true,"hasMore":true,"messages":[)"
            R"({"id":"u-7","role":"user","text":"hi","time":"2026-12-14T10:00:00.000Z",)"
            R"("truncated":false},{"id":"","role":"user","text":"x","time":null,)"
            R"("truncated":false}]})");
}

// Only a few members of a line are read, not the whole document; they must still count as in
// the parsed document: the last of a repeated member, wherever it is nested.
TEST(ConversationMessage, MembersCountAsInTheParsedDocument) {
  // The outer object is one level and the arrays add depth - 1, so nested(128) makes 127 arrays
  // and is still shown, while nested(129) is one level too deep and hides the line.
  auto nested = [](int depth) {
    return R"({"message":{"role":"user","content":"deep"},"x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // A repeated member replaces the earlier one whole and is not merged with it: {"role","content"}
  // followed by {"content":"b"} leaves no role, so nothing is shown. The same holds inside an
  // item. In the case giving "b\nf" the first item ends with type "x", the third with a null text,
  // and the string, the nested array and the object under "more" are no items of the list, which
  // leaves "b" and "f".
  const ShownCase cases[] = {
      {R"({"isMeta":true,"isMeta":false,"message":{"role":"user","content":"a"}})", "a"},
      {R"({"isSidechain":false,"message":{"role":"user","content":"a"},"isSidechain":true})",
       nullptr},
      {R"({"isMeta":{"x":true},"message":{"role":"user","content":"a"}})", "a"},
      {R"({"message":{"role":"user","content":"old"},"message":{"role":"user","content":"new"}})",
       "new"},
      {R"({"message":{"role":"user","content":"a"},"message":{"content":"b"}})", nullptr},
      {R"({"message":{"role":"user","content":"a"},"message":[1]})", nullptr},
      {R"({"message":{"content":"a","role":"assistant","role":"user"}})", "a"},
      {R"({"message":{"role":"user","role":["user"],"content":"a"}})", nullptr},
      {R"({"message":{"role":"user","content":"a","content":{"text":"b"}}})", nullptr},
      {R"({"message":{"role":"assistant","content":"a","content":[{"type":"text","text":"b"}]}})",
       "b"},
      {R"({"message":{"role":"assistant","content":[{"type":"text","text":"a","type":"x"},)"
       R"({"text":"b","type":"text"},{"type":"text","text":"c","text":null},"d",[{"type":"text",)"
       R"("text":"e"}],{"type":"text","text":"f","more":{"type":"text","text":"g"}}]}})",
       "b\nf"},
      {R"({"m\u0065ssage":{"r\u006fle":"user","content":"\u00e9\n"}})", "\xc3\xa9"},
      {R"([{"message":{"role":"user","content":"a"}}])", nullptr},
      {R"({"message":{"role":"user","content":"a"}} x)", nullptr},
      {R"({"message":{"role":"user","content":"\ud800"}})", nullptr},
      {nested(128), "deep"},
      {nested(129), nullptr},
  };
  for (const auto& c : cases) expect_shown(c);
  // A last value of the wrong type does not bring the earlier one back: "timestamp":"t" followed
  // by 1 leaves the message without a time.
  auto message = conversation_message(
      R"({"uuid":"a","uuid":"b","timestamp":"t","timestamp":1,"message":{"role":"user","content":"x"}})");
  EXPECT_EQ(message->id, "b");
  EXPECT_FALSE(message->time);
}

TEST(ConversationMessage, LongTextIsCutByCharacters) {
  std::string long_text;
  // 25000 characters make 50000 bytes. The cut keeps 20000 characters, which is 40000 bytes, so a
  // limit counted in bytes would show up here.
  for (int i = 0; i < 25000; ++i) long_text += "\xc3\xa9";  // two bytes each
  auto message = conversation_message(user_text(long_text));
  EXPECT_EQ(message->text.size(), 40000u);
  EXPECT_TRUE(message->truncated);
  // 40000 bytes are exactly 20000 characters: text at the limit is whole and not marked as
  // truncated.
  message = conversation_message(user_text(long_text.substr(0, 40000)));
  EXPECT_FALSE(message->truncated);
}

TEST_F(Conversation, SmallTranscriptIsOnePage) {
  int fd = open_with(user_text("one") + assistant_items(json::array({text_item("two")})) +
                     user_text("three"));
  auto page = conversation(fd, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(texts(page->messages), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(page->cursor, 0u);
  EXPECT_FALSE(page->more);
  // Offset 0 has nothing before it, so the page is empty and says there is no more; a caller that
  // asks again after the last page does not start over.
  page = conversation(fd, 0);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->messages.empty());
  EXPECT_FALSE(page->more);
  page = conversation(fd, 1u << 30);  // beyond the end: the end
  ASSERT_TRUE(page);
  EXPECT_EQ(page->messages.size(), 3u);
}

TEST_F(Conversation, WindowDropsTheCutLineAndPagesBackwards) {
  std::string all;
  std::vector<std::string> lines;
  // Each line is over 210 bytes, so the transcript is over 21000 bytes and cannot be covered by
  // five windows of 4096. Most windows begin inside a line, which must then come whole with the
  // next page.
  for (int i = 0; i < 100; ++i) {
    lines.push_back(user_text("message " + std::to_string(i) + " " + std::string(200, 'x')));
    all += lines.back();
  }
  int fd = open_with(all);
  std::vector<std::string> seen;
  std::optional<std::uint64_t> before;
  int pages = 0;
  for (;;) {
    auto page = conversation(fd, before, 4096);
    ASSERT_TRUE(page);
    // The cursor has to move back on every page; this is also what makes the loop end.
    ASSERT_TRUE(!before || page->cursor < *before);
    auto page_texts = texts(page->messages);
    // Pages arrive newest first but each holds its messages oldest first, so a page goes in front
    // of what was seen before.
    seen.insert(seen.begin(), page_texts.begin(), page_texts.end());
    ++pages;
    if (!page->more) break;
    before = page->cursor;
  }
  ASSERT_EQ(seen.size(), 100u);
  // With the count of 100 checked above, matching each position shows that no line was lost,
  // doubled or moved where two pages meet.
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE(seen[i].starts_with("message " + std::to_string(i) + " "));
  EXPECT_GT(pages, 5);
}

TEST_F(Conversation, NewestLineLongerThanTheWindowIsSkippedNotLooped) {
  std::string older = user_text("older one") + user_text("older two");
  // 5 MiB in one line, which takes more than two windows to pass.
  std::string huge = user_text(std::string(5 * 1024 * 1024, 'h'));
  int fd = open_with(older + huge);
  auto page = conversation(fd, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->messages.empty());
  EXPECT_TRUE(page->more);
  // No whole line fits in the window, so there is no line start to return as the cursor. It falls
  // back to the window's own start; keeping the old cursor would ask for the same page again.
  EXPECT_EQ(page->cursor, older.size() + huge.size() - CONVERSATION_WINDOW);
  // The window now ends inside the long line and holds no newline at all.
  page = conversation(fd, page->cursor);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->messages.empty());
  ASSERT_TRUE(page->more);
  // This window ends inside the long line too, but also holds the two lines before it. The piece
  // of the long line left at the end does not parse and gives no message.
  page = conversation(fd, page->cursor);
  ASSERT_TRUE(page);
  EXPECT_EQ(texts(page->messages), (std::vector<std::string>{"older one", "older two"}));
  EXPECT_EQ(page->cursor, 0u);
  EXPECT_FALSE(page->more);
}

TEST_F(Conversation, UnfinishedNewestLineIsReadAsItStands) {
  std::string done = user_text("done");
  std::string writing = user_text("partial");
  // Taking off three bytes removes the newline and the last two bytes of the JSON, so the line
  // cannot parse yet; it must neither fail the page nor hide the finished line before it.
  int fd = open_with(done + writing.substr(0, writing.size() - 3));
  auto page = conversation(fd, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(texts(page->messages), (std::vector<std::string>{"done"}));
}

// The page reply is read and written without a document; it must stay byte for byte the reply
// built from each line's parsed document. Lines that only some JSON readers take, escapes in
// every member the page shows, and every page of a transcript read through a small window.
std::string escapes_line(const std::string& inner_text) {
  // The inner text goes in as it is, without escaping, so the caller decides how the JSON spells
  // it, even wrongly. The other members carry escapes of their own: the uuid reads u-"1" and the
  // role reads user once decoded.
  return R"({"uuid":"\u0075-\"1\"","timestamp":"2026\/12\t","message":{"role":"us\u0065r",)"
         R"("content":")" +
         inner_text + R"("}})" + "\n";
}

// The value sits in a member that no message shows. What is tested is whether a bad number there
// still rejects the line as the full parser would.
std::string numbers_line(const std::string& value, const std::string& text) {
  return R"({"n":)" + value + R"(,"message":{"role":"user","content":")" + text + R"("}})" + "\n";
}

const std::vector<std::string>& tricky_lines() {
  // Built on the first call and kept, so the reference stays valid for the whole run.
  static const std::vector<std::string> lines = [] {
    const std::string spaced = user_text("spaced");
    // Each entry ends in a newline, because the test cuts off the last byte before it reads the
    // line alone. The NUL is added as a char, since a literal converted to a string would end at
    // it.
    std::vector<std::string> out = {
        escapes_line(R"(a\nb\tc\"d\\e\/f\b\f\r\u0001\u001f\u0000g)"),
        escapes_line(R"(\ud83d\ude00 \u00e9 \u2028 \u007f \u00E9)"),
        escapes_line("raw \x7f \xe2\x80\xa8 \xc3\xa9"),
        escapes_line(R"(\ud83d)"),
        escapes_line(R"(\ude00)"),
        escapes_line(R"(\ud83d\u0041)"),
        escapes_line(R"(\x)"),
        escapes_line(R"(\u12)"),
        escapes_line("raw\ttab"),
        "\xEF\xBB\xBF" + user_text("after a byte-order mark"),
        "\xEF\xBB" + user_text("half a mark"),
        " \t\r" + spaced.substr(0, spaced.size() - 1) + " \r\n",
        numbers_line("1e999", "overflowing number"),
        numbers_line("-1e-999", "underflow is zero"),
        numbers_line(std::string(400, '9'), "long integer"),
        numbers_line("[-0,0.5,1E+2,18446744073709551616,-9223372036854775809]", "numbers"),
        numbers_line("01", "leading zero"),
        numbers_line("1.", "bare point"),
        numbers_line("-", "bare minus"),
        numbers_line("[1,]", "trailing comma"),
        numbers_line("{\"a\":1,}", "trailing comma in an object"),
        numbers_line("tru", "short literal"),
        R"({"message":{"role":"user","content":"comment"}} // x)" "\n",
        R"({"message":{"role":"assistant","content":[{"type":"text","text":"x\u0000y"},)"
        R"({"type":"te\u0078t","text":"escaped type"}]},"isMeta":null})" "\n",
        R"({"message":{"role":"user","content":"a"}}{})" "\n",
        "\n",
        "{}\n",
        std::string(R"({"message":{"role":"user","content":"ends at a NUL"}} )") + '\0' + "x{\n",
        std::string(R"({"message":{"role":"user","content":"NUL inside"})") + '\0' + "}\n",
        R"("just a string")" "\n",
    };
    std::string long_text;
    // 10500 line breaks and 10500 letters, spelled in 84000 bytes. Decoded it is 21000 characters,
    // 20999 after the leading break is trimmed, so the cut at 20000 must count decoded characters
    // and not the escapes.
    for (int i = 0; i < 21000; ++i) long_text += i % 2 ? "\\u00e9" : "\\n";
    out.push_back(escapes_line(long_text));
    return out;
  }();
  return lines;
}

// Walks the transcript from its end to its start and compares every reply with the reference for
// the same cursor and window. Both sides get the cursor of the page under test, and since the
// cursor is part of the reply, a wrong one fails on the page that returned it.
void expect_pages_as_reference(int fd, const std::string& transcript, std::uint64_t window) {
  std::optional<std::uint64_t> before;
  // The bound turns a cursor that stops moving into a failure instead of an endless test.
  for (int pages = 0; pages < 10000; ++pages) {
    auto page = conversation(fd, before, window);
    ASSERT_TRUE(page);
    ASSERT_EQ(conversation_reply(*page), reference_conversation_reply(transcript, before, window))
        << "before " << (before ? std::to_string(*before) : "end");
    if (!page->more) return;
    before = page->cursor;
  }
  FAIL() << "paging did not end";
}

TEST_F(Conversation, RepliesMatchTheParsedDocumentsOnTrickyLines) {
  std::string transcript;
  for (const std::string& line : tricky_lines()) {
    transcript += line;
    ConversationPage page;
    // A line that is no message leaves the page empty, which must equal the reference's reply for
    // a transcript with nothing to show. The view drops the newline without copying the line.
    if (auto message = conversation_message(std::string_view(line).substr(0, line.size() - 1))) {
      page.messages.push_back(*message);
    }
    // The reference gets a window larger than the line, so it starts at the line's first byte and
    // drops nothing as cut.
    EXPECT_EQ(conversation_reply(page),
              reference_conversation_reply(line, std::nullopt, line.size() + 4096))
        << line.substr(0, 200);
  }
  // The same lines once more as one file, so that a line that does not parse is also shown to
  // leave its neighbours alone.
  int fd = open_with(transcript);
  expect_pages_as_reference(fd, transcript, CONVERSATION_WINDOW);
}

// Random lines built from pieces that matter to the reader (repeated and nested members,
// escapes, non-text items), some with one byte changed so that they may no longer parse.
std::string random_line(std::mt19937& random) {
  // Returns a std::string so that the pieces can be joined with +. The order in which the operands
  // of + draw from the generator is up to the compiler, so the same seed may give other lines
  // elsewhere; compare with the reference, never with fixed text.
  auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(*(options.begin() + random() % options.size()));
  };
  auto text = [&] {
    return pick({R"("hi")", R"("  spaced  ")", R"("<command-x>")", R"("a\nb")", R"("\u00e9\"")",
                 R"("")", "1", "null", "true", R"("<system-reminder>")", R"("x\u0000")"});
  };
  // The pieces end after "text": and text() supplies the value, so a text that is a number, null
  // or true turns up in each kind of item.
  auto item = [&] {
    return pick({R"({"type":"text","text":)", R"({"text":)", R"({"type":"tool_result","text":)",
                 R"({"type":"text","type":"x","text":)", R"({"text":"a","type":"text","text":)"}) +
           text() + "}";
  };
  auto content = [&] {
    switch (random() % 4) {
      case 0: return text();
      case 1: return std::string("[]");
      case 2: return "[" + item() + "]";
      // The bare string and the nested array must add nothing, even when the item inside the array
      // is a good text item.
      default: return "[" + item() + "," + item() + ",\"s\",[" + item() + "]]";
    }
  };
  auto message = [&] {
    return "{" +
           pick({R"("role":"user",)", R"("role":"assistant",)", R"("role":1,)", "",
                 R"("role":"user","role":"assistant",)", R"("role":"assistant","role":"user",)"}) +
           "\"content\":" + content() + "}";
  };
  std::string line = "{";
  const int members = 1 + random() % 5;
  for (int i = 0; i < members; ++i) {
    if (i) line += ",";
    // Two of the five outcomes write a full message and one writes a message of the wrong shape,
    // so lines often repeat the member and the last one has to win.
    switch (random() % 5) {
      case 0:
        line += pick({R"("isMeta":true)", R"("isMeta":false)", R"("isSidechain":true)",
                      R"("isSidechain":[true])"});
        break;
      case 1:
        line += pick({R"("uuid":"u\u0031")", R"("uuid":2)", R"("timestamp":"t")",
                      R"("timestamp":{"a":"b"})"});
        break;
      case 2:
        line += R"("message":)" + pick({"[1]", "null", R"({"x":{"role":"user"}})"});
        break;
      default:
        line += "\"message\":" + message();
        break;
    }
  }
  line += "}";
  // One line in eight gets one byte replaced. The list has ten characters and the index stays
  // below ten, so the literal's closing NUL is not picked; it has no newline either, so a change
  // never splits a line.
  if (random() % 8 == 0) line[random() % line.size()] = "{}[]\\\",:x\x01"[random() % 10];
  return line + "\n";
}

TEST_F(Conversation, RepliesMatchTheParsedDocumentsOnRandomTranscripts) {
  // The fixed seed makes a failure repeatable with the same build.
  std::mt19937 random(2026);
  for (int round = 0; round < 20; ++round) {
    std::string transcript;
    while (transcript.size() < 20'000) transcript += random_line(random);
    // Each transcript is at least 20000 bytes against a window of 4096, so every round crosses
    // several page borders.
    int fd = open_with(transcript);
    expect_pages_as_reference(fd, transcript, 4096);
  }
}

}  // namespace
}  // namespace qel::desktop::agent_log
