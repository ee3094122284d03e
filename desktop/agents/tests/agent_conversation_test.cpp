// Conversation pages: which lines become messages, how their text is trimmed and cut, and
// paging backwards through a transcript by the cursor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/agents/conversation.h"
#include "support/transcript_writer.h"

namespace qel::desktop::agent_log {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

class Conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qel-conversation-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    path_ = dir_ / "transcript.jsonl";
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    fs::remove_all(dir_);
  }
  int open_with(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_;
  }
  fs::path dir_, path_;
  int fd_ = -1;
};

std::vector<std::string> texts(const json& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) out.push_back(message["text"]);
  return out;
}

struct ShownCase {
  std::string line;
  const char* text;  // nullptr: not shown
};

void expect_shown(const ShownCase& c) {
  json message = conversation_message(c.line);
  if (!c.text) {
    EXPECT_TRUE(message.is_null()) << c.line;
  } else {
    ASSERT_FALSE(message.is_null()) << c.line;
    EXPECT_EQ(message["text"], c.text) << c.line;
  }
}

TEST(ConversationMessage, FiltersAndTrims) {
  const std::string t = TIME;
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
  json full = conversation_message(user_text("hi", "u-7"));
  EXPECT_EQ(
      full.dump(),
      R"({"id":"u-7","role":"user","text":"hi","time":"2026-12-14T10:00:00.000Z","truncated":false})");
  json bare = conversation_message(R"({"message":{"role":"user","content":"x"},"uuid":3})");
  EXPECT_EQ(bare["id"], "");
  EXPECT_TRUE(bare["time"].is_null());
}

// Only a few members of a line are read, not the whole document; they must still count as in
// the parsed document: the last of a repeated member, wherever it is nested.
TEST(ConversationMessage, MembersCountAsInTheParsedDocument) {
  auto nested = [](int depth) {
    return R"({"message":{"role":"user","content":"deep"},"x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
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
  json message = conversation_message(
      R"({"uuid":"a","uuid":"b","timestamp":"t","timestamp":1,"message":{"role":"user","content":"x"}})");
  EXPECT_EQ(message["id"], "b");
  EXPECT_TRUE(message["time"].is_null());
}

TEST(ConversationMessage, LongTextIsCutByCharacters) {
  std::string long_text;
  for (int i = 0; i < 25000; ++i) long_text += "\xc3\xa9";  // two bytes each
  json message = conversation_message(user_text(long_text));
  EXPECT_EQ(message["text"].get<std::string>().size(), 40000u);
  EXPECT_TRUE(message["truncated"].get<bool>());
  message = conversation_message(user_text(long_text.substr(0, 40000)));
  EXPECT_FALSE(message["truncated"].get<bool>());
}

TEST_F(Conversation, SmallTranscriptIsOnePage) {
  int fd = open_with(user_text("one") + assistant_items(json::array({text_item("two")})) +
                     user_text("three"));
  auto page = conversation(fd, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(texts(page->messages), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(page->cursor, 0u);
  EXPECT_FALSE(page->more);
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
    ASSERT_TRUE(!before || page->cursor < *before);
    auto page_texts = texts(page->messages);
    seen.insert(seen.begin(), page_texts.begin(), page_texts.end());
    ++pages;
    if (!page->more) break;
    before = page->cursor;
  }
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE(seen[i].starts_with("message " + std::to_string(i) + " "));
  EXPECT_GT(pages, 5);
}

TEST_F(Conversation, NewestLineLongerThanTheWindowIsSkippedNotLooped) {
  std::string older = user_text("older one") + user_text("older two");
  std::string huge = user_text(std::string(5 * 1024 * 1024, 'h'));
  int fd = open_with(older + huge);
  auto page = conversation(fd, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->messages.empty());
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->cursor, older.size() + huge.size() - CONVERSATION_WINDOW);
  // The window now ends inside the long line and holds no newline at all.
  page = conversation(fd, page->cursor);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->messages.empty());
  ASSERT_TRUE(page->more);
  page = conversation(fd, page->cursor);
  ASSERT_TRUE(page);
  EXPECT_EQ(texts(page->messages), (std::vector<std::string>{"older one", "older two"}));
  EXPECT_EQ(page->cursor, 0u);
  EXPECT_FALSE(page->more);
}

TEST_F(Conversation, UnfinishedNewestLineIsReadAsItStands) {
  std::string done = user_text("done");
  std::string writing = user_text("partial");
  int fd = open_with(done + writing.substr(0, writing.size() - 3));
  auto page = conversation(fd, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(texts(page->messages), (std::vector<std::string>{"done"}));
}

}  // namespace
}  // namespace qel::desktop::agent_log
