// The presence journal without a service: the sanitising rules, the fold, the tail window, the
// trim on bytes, and the socket push with its bounds and its same-user rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/presence/fold.h"
#include "desktop/presence/journal.h"
#include "desktop/presence/socket_push.h"
#include "desktop/tests/support/presence_listener.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::presence_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PrivateDir;
using testing::read_file;
using testing::write_file;

// A refusal comes back as a JSON string, so one comparison serves both outcomes in the case table.
// The fixed stamp 77 makes records predictable and shows that an event's own "at" is not used.
json sanitized(const std::string& seat, const json& event) {
  auto record = presence::sanitize(seat, event, 77);
  return record ? *record : json(record.message());
}

TEST(PresenceSanitize, KeepsOnlyWhatTheKindAllows) {
  // 200 characters with a newline in the middle. The expected 100 a's and 60 b's show that
  // controls are removed before the cut to 160; cutting first would leave only 59 b's.
  const std::string say200 = std::string(100, 'a') + "\n" + std::string(99, 'b');
  // Each of the 170 letters takes two bytes, so the 160 characters kept are 320 bytes; a limit in
  // bytes would keep only 80 letters.
  std::string accents;
  for (int i = 0; i < 170; ++i) accents += "é";
  // `expected` is either the whole record, so that an extra member fails the comparison too, or
  // the refusal text. Lengths sit on both sides of a limit where it matters: a tool of 48
  // characters stays and one of 49 is dropped.
  struct Case {
    const char* what;
    std::string seat;
    json event;
    json expected;
  } cases[] = {
      {"say cut to 160 characters without controls", "agent-1",
       {{"kind", "say"}, {"say", say200}, {"at", 5}},
       {{"seat", "agent-1"}, {"kind", "say"}, {"at", 77},
        {"say", std::string(100, 'a') + std::string(60, 'b')}}},
      {"characters, not bytes", "a", {{"kind", "say"}, {"say", accents}},
       {{"seat", "a"}, {"kind", "say"}, {"at", 77},
        {"say", accents.substr(0, 160 * 2)}}},
      {"act defaults to start; long tool dropped", "a",
       {{"kind", "act"}, {"id", "x:1"}, {"tool", std::string(49, 't')}},
       {{"seat", "a"}, {"kind", "act"}, {"at", 77}, {"id", "x:1"}, {"status", "start"}}},
      {"wait keeps the attention", "a",
       {{"kind", "act"}, {"id", "x"}, {"status", "wait"}, {"attention", "question"},
        {"tool", std::string(48, 't')}, {"reply", "r\tok"}},
       {{"seat", "a"}, {"kind", "act"}, {"at", 77}, {"id", "x"}, {"status", "wait"},
        {"attention", "question"}, {"tool", std::string(48, 't')}, {"reply", "rok"}}},
      {"ok drops the attention", "a",
       {{"kind", "act"}, {"id", "x"}, {"status", "ok"}, {"attention", "question"}},
       {{"seat", "a"}, {"kind", "act"}, {"at", 77}, {"id", "x"}, {"status", "ok"}}},
      {"done keeps say and device only", "a",
       {{"kind", "done"}, {"id", "x"}, {"tool", "t"}, {"status", "ok"}, {"reply", "r"},
        {"say", "bye"}, {"device", "Laptop-2"}},
       {{"seat", "a"}, {"kind", "done"}, {"at", 77}, {"say", "bye"}, {"device", "Laptop-2"}}},
      {"members that are not strings count as absent", "a",
       {{"kind", "say"}, {"say", 5}, {"device", std::string(41, 'd')}},
       {{"seat", "a"}, {"kind", "say"}, {"at", 77}}},
      {"bad seat before bad kind", "Agent", {{"kind", "nope"}}, "invalid seat"},
      {"33-byte seat", std::string(33, 'a'), {{"kind", "say"}}, "invalid seat"},
      {"kind missing", "a", json::object(), "kind must be act, say or done"},
      {"event not an object", "a", "act", "kind must be act, say or done"},
      {"id with a space", "a", {{"kind", "act"}, {"id", "a b"}}, "act needs an id"},
      {"id missing", "a", {{"kind", "act"}}, "act needs an id"},
      {"bad status", "a", {{"kind", "act"}, {"id", "x"}, {"status", "running"}},
       "status must be start, ok, fail or wait"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitized(c.seat, c.event), c.expected) << c.what;

  // The service's clock, in milliseconds.
  auto before = presence::now_ms();
  auto record = presence::sanitize("a", {{"kind", "done"}}, presence::now_ms());
  ASSERT_TRUE(record);
  EXPECT_GE((*record)["at"].get<std::uint64_t>(), before);
  // Keys are written in byte order, so "at" comes before "kind" and "seat" whatever order the
  // record was built in.
  EXPECT_EQ(presence::line_of(*record).substr(0, 6), "{\"at\":");
}

TEST(PresenceFold, OneStatePerSeatNewestFirst) {
  // Rows are in journal order. The second row of "a" has neither tool nor say, so these can only
  // come from the start with the same id "s1"; the numeric seat must not yield a state, and the
  // row of "c" has no time.
  std::vector<json> rows = {
      {{"seat", "a"}, {"kind", "act"}, {"at", 1}, {"id", "s1"}, {"status", "start"},
       {"tool", "Bash"}, {"say", "building"}},
      {{"seat", "b"}, {"kind", "say"}, {"at", 2}, {"say", "hello"}, {"device", "Box"}},
      {{"seat", 5}, {"kind", "say"}, {"at", 9}},
      {{"seat", "a"}, {"kind", "act"}, {"at", 3}, {"id", "s1"}, {"status", "ok"}},
      {{"seat", "c"}, {"kind", "done"}},
  };
  json folded = presence::fold(rows, 60, 1234);
  EXPECT_EQ(folded["now"], 1234);
  EXPECT_EQ(folded["rows"].size(), 5u);
  EXPECT_EQ(folded["rows"][0], rows[4]);  // newest first, numeric seat kept among the rows
  // Seats are ordered by their latest time, 3 before 2, with the missing time of "c" last. The
  // members differ by kind: only the act state carries tool, attention and reply, and a plain say
  // counts as status "ok".
  EXPECT_EQ(folded["seats"],
            json::array({{{"seat", "a"}, {"at", 3}, {"device", nullptr}, {"tool", "Bash"},
                          {"say", "building"}, {"status", "ok"}, {"attention", nullptr},
                          {"reply", nullptr}},
                         {{"seat", "b"}, {"at", 2}, {"device", "Box"}, {"say", "hello"},
                          {"status", "ok"}},
                         {{"seat", "c"}, {"at", nullptr}, {"device", nullptr},
                          {"status", "done"}}}));

  // The start is remembered once; a done row drops tool and say.
  rows.push_back({{"seat", "a"}, {"kind", "act"}, {"at", 4}, {"id", "s1"}, {"status", "ok"}});
  // The first "ok" for "s1" used up the remembered start, so a second one finds no tool and shows
  // an empty string.
  EXPECT_EQ(presence::fold(rows, 60, 0)["seats"][0]["tool"], "");
  rows.push_back({{"seat", "a"}, {"kind", "done"}, {"at", 5}});
  EXPECT_EQ(presence::fold(rows, 60, 0)["seats"][0],
            json({{"seat", "a"}, {"at", 5}, {"device", nullptr}, {"status", "done"}}));

  // A seat keeps its place among equal times; only the last `limit` rows are shown.
  std::vector<json> many;
  // The last rows belong to s1, s2 and s0 in that order (97, 98 and 99 modulo 3). Ordering by the
  // newest row would give s0, s2, s1; the expected s0, s1, s2 is the order in which the seats
  // first appear.
  for (int i = 0; i < 100; ++i) many.push_back({{"seat", "s" + std::to_string(i % 3)}, {"at", 7}});
  json limited = presence::fold(many, 60, 0);
  EXPECT_EQ(limited["rows"].size(), 60u);
  EXPECT_EQ(limited["seats"][0]["seat"], "s0");
  EXPECT_EQ(limited["seats"][2]["seat"], "s2");
}

TEST(PresenceTail, ReadsTheLastQuarterMegabyteFromALineBoundary) {
  PrivateDir dir;
  // 300,000 bytes: reading starts at byte 37,856, inside a line whose rest is discarded; here
  // the window starts exactly at a line, which is discarded all the same.
  std::string content;
  // Builds a line of exactly `width` bytes including the newline: the pad member costs 9 bytes
  // besides its x's, and the newline one more. For n = 1000 the JSON has 21 bytes, so 69 x's bring
  // it to 100. The width must be at least the JSON's size plus 10, or the unsigned subtraction
  // wraps.
  auto line = [](int n, std::size_t width) {
    std::string text = json{{"seat", "a"}, {"n", n}}.dump();
    text.insert(text.size() - 1, ",\"pad\":\"" + std::string(width - text.size() - 10, 'x') + "\"");
    return text + "\n";
  };
  // The loop stops at 37,900 bytes. Cutting back to 37,756 leaves a piece of a line, onto which
  // the next line is glued; this damage lies before the window and only the newline at its end
  // matters.
  for (int n = 0; content.size() < 37'856; ++n) content += line(n, 100);
  content.resize(37'856 - 100);
  content += line(-1, 100);  // a line ends exactly at byte 37,856
  ASSERT_EQ(content.size(), 37'856u);
  int count = 0;
  while (content.size() < 300'000) content += line(1000 + count++, 100);
  ASSERT_EQ(content.size(), 37'856u + 100 * count);
  content.resize(300'000);  // keep the size exact: the last line is cut and skipped
  write_file(dir.path() / "presence.jsonl", content);
  auto rows = presence::tail_rows(dir.path());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front()["n"], 1001);
  // 2,622 lines are added, reaching 300,056 bytes, and the cut takes 56 bytes off the last one, n
  // = 3621. The newest whole line is therefore 3620, which is 1000 + count - 2.
  EXPECT_EQ(rows.back()["n"], 1000 + count - 2);

  // A line that is not UTF-8 ends reading; a line that does not parse is skipped.
  write_file(dir.path() / "presence.jsonl",
             "{\"seat\":\"a\"}\nnot json\n{\"seat\":\"b\"}\n{\"seat\":\"\xff\"}\n{\"seat\":\"c\"}\n");
  rows = presence::tail_rows(dir.path());
  // The row for "c" is valid but comes after the bad byte, so it is not returned.
  EXPECT_EQ(rows, std::vector<json>({{{"seat", "a"}}, {{"seat", "b"}}}));

  // A missing directory reads as an empty journal, not as an error.
  EXPECT_EQ(presence::recent_in(dir.path() / "missing", 60)["rows"], json::array());
}

TEST(PresenceTrim, CutsAfterTheFirstNewlinePastTheMiddleOnBytes) {
  PrivateDir dir;
  const fs::path journal = dir.path() / "presence.jsonl";
  // An invalid byte in the first half does not stop the trim.
  std::string first(600'000, 'a');
  first[10] = '\xff';
  first += "\n";
  std::string second(448'576, 'b');
  second.back() = '\n';
  // Both parts together are 1,048,577 bytes, already one over the limit, so the 13-byte append
  // below has to trim. The middle falls inside the a's, and the first newline after it is the one
  // that ends them, so exactly `second` and the new line remain. Mode 0644 is set on purpose: the
  // check for 0600 shows that a trimmed journal does not keep wider permissions.
  write_file(journal, first + second, 0644);
  presence::append(dir.path(), {{"seat", "z"}});
  const std::string line = "{\"seat\":\"z\"}\n";
  const std::string kept = read_file(journal);
  EXPECT_EQ(kept, second + line);
  struct stat status {};
  ASSERT_EQ(::stat(journal.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "presence.jsonl.tmp"));

  // No newline in the second half: nothing is kept.
  write_file(journal, "x\n" + std::string(1'048'576, 'y'));
  // The only newline is at byte 1, far before the middle of 1,048,578 bytes, so there is no line
  // boundary to keep from.
  presence::trim(dir.path());
  EXPECT_EQ(read_file(journal), "");

  // A new journal is private; a missing directory writes nothing.
  fs::remove(journal);
  presence::append(dir.path(), {{"seat", "a"}});
  ASSERT_EQ(::stat(journal.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  presence::append(dir.path() / "missing", {{"seat", "a"}});
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(PresenceTrim, ConcurrentAppendsLoseNoLineAndTearNone) {
  PrivateDir dir;
  const std::string pad(200, 'p');
  std::vector<std::thread> writers;
  // Each line has about 236 bytes, so 8,000 of them come to almost 1.9 million bytes and the limit
  // is passed while other threads are still appending.
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it; `dir` and `pad` may be captured by
    // reference since the threads are joined before they go out of scope.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        presence::append(dir.path(), {{"seat", "s"}, {"t", t}, {"i", i}, {"pad", pad}});
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string content = read_file(dir.path() / "presence.jsonl");
  EXPECT_LE(content.size(), presence::JOURNAL_LIMIT);
  std::size_t at = 0, lines = 0;
  for (std::size_t end; (end = content.find('\n', at)) != std::string::npos; at = end + 1) {
    ASSERT_TRUE(json::accept(content.substr(at, end - at))) << content.substr(at, end - at);
    ++lines;
  }
  // `at` stands just after the last newline, so equality means that the file does not end in a
  // torn line.
  EXPECT_EQ(at, content.size());
  EXPECT_GT(lines, 1000u);
}

TEST(PresencePush, WritesOnlyToAListenerOfThisUserAndNeverHangs) {
  PrivateDir dir;
  const fs::path socket = dir.path() / "presence.sock";
  {
    // The inner scope ends this listener before the next check, which needs a socket path where
    // nobody accepts connections.
    LineListener listener(socket);
    EXPECT_TRUE(push_line(socket, "{\"a\":1}"));
    EXPECT_EQ(listener.wait_lines(1), std::vector<std::string>{"{\"a\":1}"});
  }
  EXPECT_FALSE(push_line(socket, "x"));               // nobody listens
  EXPECT_FALSE(push_line(dir.path() / std::string(120, 's'), "x"));  // path too long

  {
    StalledListener stalled(socket);
    auto start = std::chrono::steady_clock::now();
    // Six pushes that each waited a full second would take 6 s, so staying under 5 s requires that
    // pushes to a stuck listener do not all run into the timeout.
    for (int i = 0; i < 6; ++i) push_line(socket, "x");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }

  // The skip leaves the test here for ordinary users, so checks that need no root must stay above
  // this line.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's listener needs root";
  // The directory is opened to everyone below so that a process of another user can create files
  // in it.
  PrivateDir open_dir;
  ::chmod(open_dir.path().c_str(), 0777);
  const fs::path record = open_dir.path() / "received";
  ForeignListener foreign(open_dir.path() / "presence.sock", record);
  ASSERT_TRUE(foreign.ready());
  EXPECT_FALSE(push_line(open_dir.path() / "presence.sock", "{\"secret\":1}"));
  // Gives the foreign listener time to write down anything it received; without the pause the
  // record could be empty just because it was read too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_file(record), "");
}

}  // namespace
}  // namespace qel::desktop::presence_test
