// The activity feed of a transcript: the events of each kind of line, the fingerprint's JSON
// text, and reading from an offset with its bounds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "desktop/agents/transcript_events.h"
#include "support/transcript_writer.h"

namespace qel::desktop::agent_log {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

// A discarded value is distinct from null. The call made with it below is expected to have the
// same sig as sig("Read", nullptr).
const json NO_INPUT = json(json::value_t::discarded);

// Gives each test an empty transcript that it can replace or extend while one descriptor stays
// open, as a reader following a growing file would have it.
class TranscriptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qel-events-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    path_ = dir_ / "transcript.jsonl";
    // The file has to exist before fd() opens it, since that open does not create it.
    write("");
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    fs::remove_all(dir_);
  }
  // Truncates and rewrites the same file, so an open descriptor stays good. The stream closes at
  // the end of the statement, which puts the text on disk before the next read.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  void append(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::app) << text;
  }
  // Opened on first use and then shared by every read of the test; TearDown closes it.
  int fd() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_;
  }
  fs::path dir_, path_;
  int fd_ = -1;
};

// The events of a text when each line goes straight through reduce, without the reader's offsets
// and limits. Every line, the last one too, must end in a newline, because the next start is taken
// from the newline's position. The newline is handed over with the line.
json events_of(const std::string& lines) {
  json events = json::array();
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    reduce(std::string_view(lines).substr(at, end + 1 - at), events);
    at = end + 1;
  }
  return events;
}

TEST(TranscriptEvents, EdgeCasesGiveTheExactEventList) {
  const std::string t = TIME;
  // Eleven events come out. A user line gives one input however many text items it has, so "a" and
  // "b" count once. Ids with a space or with 81 characters are dropped and 80 is allowed; for
  // timestamps 41 is dropped and 40 is allowed. Of the compact numbers only 1000 survives: -1 and
  // 1.5 become null. A tool result from the assistant and a tool use from the user give nothing.
  std::string fixture =
      user_text("hello") +
      line(
          {{"timestamp", t}, {"isMeta", true}, {"message", {{"role", "user"}, {"content", "x"}}}}) +
      user_items({text_item("a"), text_item("b")}) +
      user_items({tool_result("toolu_1"), text_item("and then")}) +
      assistant_items({tool_use("toolu_2", "Bash", {{"timeout", 5}, {"command", "ls"}}),
                       tool_use("toolu_3", "Read", NO_INPUT), text_item("thinking")}) +
      assistant_items(
          {tool_use("has space", "Bash", json::object()),
           tool_use(std::string(81, 'i'), "Bash", json::object()),
           tool_use(std::string(80, 'i'), "mcp__claude-in-chrome__click x!", json::object())}) +
      user_items({tool_result("toolu_2", true), {{"type", 7}}, tool_result("bad id")}) +
      line({{"timestamp", t}, {"subtype", "compact_boundary"}}) +
      line({{"timestamp", t},
            {"subtype", "compact_boundary"},
            {"compactMetadata", {{"preTokens", 1000}, {"postTokens", -1}, {"durationMs", 1.5}}}}) +
      line({{"timestamp", std::string(41, '1')},
            {"message", {{"role", "user"}, {"content", "too long a timestamp"}}}}) +
      line({{"timestamp", std::string(40, '1')},
            {"message", {{"role", "user"}, {"content", "forty"}}}}) +
      assistant_items(json::array({tool_result("toolu_4")})) +
      user_items(json::array({tool_use("toolu_5", "Bash", 1)})) + "not json\n";
  json expected = json::parse(R"([
    {"kind":"input","at":"2026-12-14T10:00:00.000Z"},
    {"kind":"input","at":"2026-12-14T10:00:00.000Z"},
    {"kind":"tool","phase":"end","at":"2026-12-14T10:00:00.000Z","id":"toolu_1","error":false},
    {"kind":"input","at":"2026-12-14T10:00:00.000Z"},
    {"kind":"tool","phase":"start","at":"2026-12-14T10:00:00.000Z","id":"toolu_2",
     "tool":"Bash","category":"shell","sig":"556f513c0f11"},
    {"kind":"tool","phase":"start","at":"2026-12-14T10:00:00.000Z","id":"toolu_3",
     "tool":"Read","category":"files","sig":"2d9b387e78d2"},
    {"kind":"tool","phase":"start","at":"2026-12-14T10:00:00.000Z",
     "id":"iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii",
     "tool":"mcp__claude-in-chrome__clickx","category":"browser","sig":"SIG"},
    {"kind":"tool","phase":"end","at":"2026-12-14T10:00:00.000Z","id":"toolu_2","error":true},
    {"kind":"compact","at":"2026-12-14T10:00:00.000Z","before":null,"after":null,
     "durationMs":null},
    {"kind":"compact","at":"2026-12-14T10:00:00.000Z","before":1000,"after":null,
     "durationMs":null},
    {"kind":"input","at":"1111111111111111111111111111111111111111"}
  ])");
  // The fingerprint is taken over the name as it was sent, with its space and "!", while the event
  // shows the cleaned "mcp__claude-in-chrome__clickx". Event 6 is the call with the 80-character
  // id.
  expected[6]["sig"] = sig("mcp__claude-in-chrome__click x!", json::object());
  EXPECT_EQ(events_of(fixture), expected);
}

TEST(TranscriptEvents, FingerprintHashesTheCompactSortedJson) {
  // Two orders of the same keys must hash alike, or one call repeated with its members swapped
  // would look like two different calls.
  EXPECT_EQ(sig("Bash", json::parse(R"({"timeout":5,"command":"ls"})")), "556f513c0f11");
  EXPECT_EQ(sig("Bash", json::parse(R"({"command":"ls","timeout":5})")), "556f513c0f11");
  EXPECT_EQ(sig("Read", nullptr), "2d9b387e78d2");
  // The text behind the fingerprint: keys in byte order, escapes only where needed, numbers
  // as the writer spells them.
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {R"({"b":1,"a":[true,null,"x"],"B":{}})", R"({"B":{},"a":[true,null,"x"],"b":1})"},
      {R"("q\" b\\ \b\f\n\r\t \u0001 \u001f \u007f é \u00e9 / \/")",
       "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001 \\u001f \x7f \xc3\xa9 \xc3\xa9 / /\""},
      {"[5, 5.0, -0, 0.1, 1e100, 1.5e-7, 100000000000000000000, -3, 18446744073709551615]",
       "[5,5.0,0,0.1,1e+100,1.5e-07,1e+20,-3,18446744073709551615]"},
      {"  { \"a\" : [ 1 , 2 ] }  ", R"({"a":[1,2]})"},
  };
  for (const auto& c : cases) {
    // Upper case sorts first, so "B" comes before "a" and "b". 5.0 keeps its point and stays apart
    // from 5, -0 is read as the integer 0, and 18446744073709551615 still fits 64 unsigned bits,
    // while 100000000000000000000 does not and turns into the floating 1e+20.
    json parsed = json::parse(c.input);
    EXPECT_EQ(parsed.dump(), c.text) << c.input;
    // Parsing the written text again gives the same fingerprint, so spacing and the choice of
    // escapes in the transcript do not matter.
    EXPECT_EQ(sig("T", parsed), sig("T", json::parse(c.text))) << c.input;
  }
}

TEST(TranscriptEvents, CategoriesAndDisplayNames) {
  struct Case {
    const char* name;
    const char* category;
  } cases[] = {
      {"Bash", "shell"},
      {"BashOutput", "shell"},
      {"KillShell", "shell"},
      {"Read", "files"},
      {"MultiEdit", "files"},
      {"NotebookEdit", "files"},
      {"WebFetch", "browser"},
      {"WebSearch", "browser"},
      {"Task", "agent"},
      {"SendMessage", "agent"},
      {"TodoWrite", "tasks"},
      {"TaskList", "tasks"},
      {"bash", "other"},
      {"Bash ", "other"},
      {"mcp__claude-in-chrome", "browser"},
      {"mcp__claude-in-chrome__navigate", "browser"},
      {"mcp__brannic__say", "brannic"},
      {"mcp__claude-in-chromebrannic", "browser"},
      {"Brannic", "other"},
      {"", "other"},
  };
  // Plain names match whole and by case, so "bash" and "Bash " are other. Names starting with
  // "mcp__claude-in-chrome" are browser even when "brannic" follows, so that test has to win over
  // the one for brannic.
  for (const auto& c : cases) EXPECT_EQ(category(c.name), c.category) << c.name;
  EXPECT_EQ(tool_name("my tool!"), "mytool");
  EXPECT_EQ(tool_name("mcp__srv.x:y-z_1"), "mcp__srv.x:y-z_1");
  EXPECT_EQ(tool_name(std::string(60, 'n')), std::string(48, 'n'));
  // The two bytes of the letter are removed before the cut at 48; cutting first would leave only
  // 46.
  EXPECT_EQ(tool_name("\xc3\xa9" + std::string(48, 'n')), std::string(48, 'n'));
}

TEST(TranscriptEvents, DeeplyNestedLineGivesNothing) {
  // The timestamp, role, id and name are all good, so the 100000 levels of the input are the only
  // reason for no event. The line must be refused without using up the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  json events = json::array();
  reduce(
      R"({"timestamp":"t","message":{"role":"assistant","content":[{"type":"tool_use","id":"x","name":"n","input":)" +
          deep + "}]}}\n",
      events);
  EXPECT_TRUE(events.empty());
}

TEST_F(TranscriptFile, UnfinishedLastLineWaitsForItsNewline) {
  std::string first = user_text("one");
  std::string second = user_text("two");
  // Ten bytes of the second line are on disk. They count in size but next stays at the end of the
  // first line, so the following read starts at the beginning of the second and gets it whole.
  write(first + second.substr(0, 10));
  auto read = read_events(fd(), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->events.size(), 1u);
  EXPECT_EQ(read->next, first.size());
  EXPECT_EQ(read->size, first.size() + 10);
  append(second.substr(10));
  read = read_events(fd(), read->next);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->events.size(), 1u);
  EXPECT_EQ(read->next, first.size() + second.size());
  // Caught up: nothing new, the cursor stays.
  read = read_events(fd(), read->next);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->events.empty());
  EXPECT_EQ(read->next, first.size() + second.size());
}

TEST_F(TranscriptFile, NonUtf8LineIsConsumedSilently) {
  // The byte ff occurs nowhere in UTF-8. The line gives no event, yet the cursor has to pass it,
  // or every later read would stop at the same place.
  std::string bad = R"({"timestamp":"t","message":{"role":"user","content":"caf)" +
                    std::string("\xff") + "\"}}\n";
  write(bad + user_text("after"));
  auto read = read_events(fd(), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->events.size(), 1u);
  EXPECT_EQ(read->next, read->size);
}

TEST_F(TranscriptFile, ReadStopsAtTwoThousandEventsThenContinues) {
  std::string one = user_text("x");
  std::string all;
  for (int i = 0; i < 3000; ++i) all += one;
  write(all);
  auto read = read_events(fd(), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->events.size(), 2000u);
  EXPECT_EQ(read->next, 2000 * one.size());
  EXPECT_LT(read->next, read->size);
  auto rest = read_events(fd(), read->next);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->events.size(), 1000u);
  EXPECT_EQ(rest->next, rest->size);
}

TEST_F(TranscriptFile, OneLineMayCarryTheCountPastTheLimit) {
  std::string one = user_text("x");
  json many = json::array();
  for (int i = 0; i < 5; ++i) many.push_back(tool_use("t" + std::to_string(i), "Bash", 1));
  std::string all;
  // 1998 events are below the limit, so the line with five calls is still taken, and whole: 1998 +
  // 5 = 2003. The cursor can stand only between lines, so stopping inside one would lose or repeat
  // events. The last line is left for the next read.
  for (int i = 0; i < 1998; ++i) all += one;
  write(all + assistant_items(many) + one);
  auto read = read_events(fd(), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->events.size(), 2003u);
  EXPECT_EQ(read->next, read->size - one.size());
}

TEST_F(TranscriptFile, ReadStopsAfterEightMebibytes) {
  // Lines of 1 MiB: the check before each line stops after the eighth.
  std::string big = user_text(std::string(1024 * 1024 - 100, 'b'));
  std::string all;
  for (int i = 0; i < 10; ++i) all += big;
  write(all);
  auto read = read_events(fd(), 0);
  ASSERT_TRUE(read);
  // Counts the lines that start below the limit, rounding up. With a limit of 8 and lines of 3
  // bytes it gives (8 + 2) / 3 = 3, the lines at 0, 3 and 6.
  std::uint64_t lines = (READ_BYTE_LIMIT + big.size() - 1) / big.size();
  EXPECT_EQ(read->next, lines * big.size());
  EXPECT_EQ(read->events.size(), lines);
}

TEST_F(TranscriptFile, OffsetsPastTheEndAndTailWindows) {
  std::string a = user_text("a"), b = user_text("b"), c = user_text("c");
  write(a + b + c);
  const std::uint64_t size = a.size() + b.size() + c.size();
  auto read = read_events(fd(), size + 500);  // the file shrank below the cursor
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->events.empty());
  EXPECT_EQ(read->next, size);
  // A window as large as the file, or larger, starts at 0 and skips no line; only a window that
  // begins further in moves on to the next line start.
  EXPECT_EQ(*tail_start(fd(), size), 0u);
  EXPECT_EQ(*tail_start(fd(), size + 1), 0u);
  // A window starting exactly at a line start still skips that line.
  EXPECT_EQ(*tail_start(fd(), b.size() + c.size()), a.size() + b.size());
  // One byte more than the last line puts the start on the newline that ends the second line, so
  // the third is the first whole one.
  EXPECT_EQ(*tail_start(fd(), c.size() + 1), a.size() + b.size());
  // The window holds only the final newline, so reading starts at the end of the file.
  EXPECT_EQ(*tail_start(fd(), 1), size);
  append("{\"unfinished");
  // The 12 bytes added have no newline, so no line starts inside the window and the answer is the
  // end of the file, 12 past the old size.
  EXPECT_EQ(*tail_start(fd(), 3), size + 12);
}

// Lines without the words an event needs skip the full parse; the events must stay those of
// parsing every line. Random lines mix every kind of event with escaped spellings of the
// words, repeated members and lines that do not parse.
std::string random_event_line(std::mt19937& random) {
  auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(*(options.begin() + random() % options.size()));
  };
  auto item = [&] {
    return pick({R"({"type":"text","text":"hi"})", R"({"type":"tool_use","id":"t1","name":"Bash",)"
                 R"("input":{"b":1,"a":"x"}})", R"({"type":"tool\u005fuse","id":"t2","name":"Read"})",
                 R"({"type":"tool_result","tool_use_id":"t1","is_error":true})",
                 R"({"type":"text","text":"user"})", R"({"type":"thinking"})"});
  };
  auto content = [&] {
    switch (random() % 3) {
      case 0: return pick({R"("typed")", "null", R"("user")"});
      case 1: return "[" + item() + "]";
      default: return "[" + item() + "," + item() + "]";
    }
  };
  // A number or nothing in place of the time covers lines that have the right words but no usable
  // timestamp.
  std::string line = "{" + pick({R"("timestamp":"2026-12-14T10:00:00Z",)", R"("timestamp":5,)", ""});
  line += pick({"", R"("subtype":"compact_boundary","compactMetadata":{"preTokens":9},)",
                R"("subtype":"compact\u005fboundary",)", R"("isMeta":true,)"});
  line += "\"message\":{\"role\":" + pick({R"("user")", R"("assistant")", R"("us\u0065r")"}) +
          ",\"content\":" + content() + "}";
  // One line in four repeats the message with empty content. The last member counts, so the items
  // written before it must give no event.
  if (random() % 4 == 0) line += R"(,"message":{"role":"assistant","content":[]})";
  line += "}";
  // Nine characters and an index below nine; no newline among them, so the number of lines stays
  // the same.
  if (random() % 10 == 0) line[random() % line.size()] = "{}[]\\\",:x"[random() % 9];
  return line + "\n";
}

TEST_F(TranscriptFile, SkippedLinesChangeNoEvent) {
  std::mt19937 random(7);
  std::string transcript;
  for (int i = 0; i < 3000; ++i) transcript += random_event_line(random);
  write(transcript);
  json events = json::array();
  std::uint64_t next = 0;
  // Reads on from cursor to cursor, since one call may stop at the event limit. A read that leaves
  // the cursor where it was has reached the end.
  for (;;) {
    auto read = read_events(fd(), next);
    ASSERT_TRUE(read);
    for (auto& event : read->events) events.push_back(event);
    if (read->next == next) break;
    next = read->next;
  }
  const json expected = events_of(transcript);
  // Without this the comparison could pass on two empty lists.
  EXPECT_GT(expected.size(), 500u);
  EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace qel::desktop::agent_log
