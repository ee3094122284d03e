// The owner channel's decisions against a scripted process and hand-run timers.
#include "app/owner/channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>

#include "app/owner/tests/support/fakes.h"

namespace qel::app::owner {
namespace {

using namespace fakes;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qel-owner-channel-XXXXXX";
    folder_ = mkdtemp(pattern);
    OwnerChannel::Setup setup;
    setup.program = "/opt/qel/bin/qel-terminal-vesk-owner";
    setup.configuration = [this]() -> Result<OwnerConfiguration> {
      if (configuration_error_) return fail(*configuration_error_);
      return OwnerConfiguration{folder_ / "config.json", nlohmann::json::object(),
                                "/home/o/.brannic-morlan"};
    };
    setup.status = [this](const std::string& text) { statuses_.push_back(text); };
    channel_ = std::make_unique<OwnerChannel>(std::move(setup), launcher_, timers_);
  }
  void TearDown() override {
    channel_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Sends a request and keeps what its completion gets.
  std::vector<OwnerReply>& send(const std::string& op,
                                nlohmann::json args = nlohmann::json::object()) {
    auto& replies = replies_.emplace_back();
    channel_->request(op, args, [&replies](const OwnerReply& reply) { replies.push_back(reply); });
    return replies;
  }
  FakeProcess& process() { return *launcher_.processes.back(); }
  std::uint64_t generation() const { return launcher_.launches.back().generation; }
  void output(const std::string& chunk) { launcher_.events.output(generation(), chunk); }
  // The id of the last request line written.
  std::string last_id() {
    const std::string& written = process().written;
    const auto start = written.rfind('\n', written.size() - 2);
    return nlohmann::json::parse(written.substr(start == std::string::npos ? 0 : start + 1))["id"];
  }
  std::string reply(const std::string& id,
                    const std::string& body = R"("ok":true,"result":{"summary":"fine"})") {
    return R"({"id":")" + id + R"(",)" + body + "}\n";
  }

  // Runs the lines that the channel left for the next turn of the main loop; false when none.
  bool next_turn() {
    auto& tasks = timers_.tasks;
    const auto found = std::find_if(tasks.begin(), tasks.end(),
                                    [](const auto& task) { return task.first.count() == 0; });
    if (found == tasks.end()) return false;
    auto task = std::move(found->second);
    tasks.erase(found);
    task();
    return true;
  }
  static std::string lines(std::size_t count, const std::string& line = "{}") {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += line + "\n";
    return text;
  }

  std::filesystem::path folder_;
  std::optional<std::string> configuration_error_;
  FakeLauncher launcher_;
  FakeTimers timers_;
  std::vector<std::string> statuses_;
  std::deque<std::vector<OwnerReply>> replies_;
  std::unique_ptr<OwnerChannel> channel_;
};

TEST_F(ChannelTest, RequestLineLaunchAndReply) {
  auto& replies = send("status", {{"op", "other"}, {"id", "mine"}, {"all", true}});
  ASSERT_EQ(launcher_.launches.size(), 1u);
  EXPECT_EQ(launcher_.launches[0].program, "/opt/qel/bin/qel-terminal-vesk-owner");
  EXPECT_EQ(launcher_.launches[0].arguments,
            (std::vector<std::string>{"--config", (folder_ / "config.json").string()}));
  ASSERT_EQ(process().written.back(), '\n');
  const auto line = nlohmann::json::parse(process().written);
  EXPECT_EQ(line["op"], "status");
  EXPECT_EQ(line["all"], true);
  const std::string id = line["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
  EXPECT_EQ(statuses_.back(),
            "Waiting for the owner helper. If the system asks, authenticate with your fingerprint "
            "or password within two minutes.");
  EXPECT_EQ(channel_->owner_home(), "/home/o/.brannic-morlan");
  EXPECT_TRUE(channel_->busy());

  output(reply(id));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result->at("summary"), "fine");
  EXPECT_FALSE(channel_->busy());
  // The reply's second copy finds nothing pending; the next request reuses the running helper.
  output(reply(id));
  EXPECT_EQ(replies.size(), 1u);
  send("status");
  EXPECT_EQ(launcher_.launches.size(), 1u);
}

TEST_F(ChannelTest, BusyRefusalWritesNothing) {
  auto& first = send("status");
  const auto written = process().written;
  auto& second = send("pairing");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].error, "Another owner operation is in progress. Try again when it finishes.");
  EXPECT_EQ(process().written, written);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(channel_->busy());
}

TEST_F(ChannelTest, Framing) {
  auto& replies = send("status");
  const std::string id = last_id();
  // Other ids, empty lines, non-objects and broken JSON are skipped; a split line is joined.
  output(reply("00000000-0000-0000-0000-000000000000") + "\n[1,2]\n\"text\"\n{broken\n" +
         R"({"id":")");
  EXPECT_TRUE(replies.empty());
  output(id + R"(","ok":true,"result":{"n":1}})");
  EXPECT_TRUE(replies.empty());
  output("\n");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result->at("n"), 1);

  // Two replies in one chunk: the first ends the request, the second finds another pending id.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"("ok":true)", "Owner operation failed; no automatic retry."},
      {R"("ok":true,"result":[1],"error":"helper said no")", "helper said no"},
      {R"("ok":1,"result":{})", "Owner operation failed; no automatic retry."},
      {R"("ok":false,"error":"Denied by owner.")", "Denied by owner."},
  };
  for (const auto& c : cases) {
    auto& failed = send("approve");
    output(reply(last_id(), c.body) + reply(last_id()));
    ASSERT_EQ(failed.size(), 1u) << c.body;
    EXPECT_EQ(failed[0].error, c.error);
    EXPECT_FALSE(channel_->busy());
  }
}

TEST_F(ChannelTest, ReplyBound) {
  auto& replies = send("status");
  output(std::string(REPLY_BOUND, 'x'));  // exactly the bound is kept and waits for its line end
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(process().terminations, 0);
  output("y");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, "Owner response exceeded its bound.");
  EXPECT_EQ(statuses_.back(), "Owner response exceeded its bound.");
  EXPECT_EQ(process().terminations, 1);
  EXPECT_FALSE(process().reading);
  // The terminated helper is not reused, and its late end of file changes nothing.
  output("\n");
  output("");
  EXPECT_EQ(statuses_.back(), "Owner response exceeded its bound.");
  send("status");
  EXPECT_EQ(launcher_.launches.size(), 2u);
}

// One turn takes at most LINES_PER_TURN lines, or the lines that reach BYTES_PER_TURN; the
// rest waits, with the helper's output unread, until the main loop has had its turn.
TEST_F(ChannelTest, OneTurnTakesABoundedShareOfTheLines) {
  const std::string big = "\"" + std::string(40'000, 'x') + "\"";
  struct Case {
    const char* name;
    std::string before_reply;
    int later_turns;
  } cases[] = {
      {"many short lines", lines(LINES_PER_TURN), 1},
      {"a few long lines", lines(2, big), 1},
      {"lines for three turns", lines(2 * LINES_PER_TURN + 10), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& replies = send("status");
    output(c.before_reply + reply(last_id()));
    for (int turn = 0; turn < c.later_turns; ++turn) {
      EXPECT_TRUE(replies.empty());
      EXPECT_TRUE(process().held);
      ASSERT_TRUE(next_turn());
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ok());
    EXPECT_FALSE(process().held);
    EXPECT_FALSE(next_turn());
  }
  // A helper that ends while its last lines wait: its reply still counts.
  auto& replies = send("status");
  output(lines(LINES_PER_TURN) + reply(last_id()));
  launcher_.events.exited(generation());
  EXPECT_TRUE(replies.empty());
  ASSERT_TRUE(next_turn());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].ok());
  EXPECT_EQ(statuses_.back(), TEXT_STOPPED);
}

// Lines that are not the awaited reply count against the helper, from its launch or its last
// awaited reply; one past the bound ends it with the bound's text.
TEST_F(ChannelTest, StrayLinesPastTheirBoundEndTheHelper) {
  for (int request = 0; request < 2; ++request) {
    auto& replies = send("status");
    output(lines(STRAY_LINE_BOUND, R"({"event":"progress"})") + reply(last_id()));
    while (next_turn()) {
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ok());
  }
  auto& replies = send("status");
  output(lines(STRAY_LINE_BOUND - 1, "noise"));
  while (next_turn()) {
  }
  EXPECT_EQ(process().terminations, 0);
  output(lines(2, "noise") + reply(last_id()));
  while (next_turn()) {
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, TEXT_BOUND);
  EXPECT_EQ(statuses_.back(), TEXT_BOUND);
  EXPECT_EQ(process().terminations, 1);
  EXPECT_FALSE(process().reading);
  EXPECT_EQ(launcher_.launches.size(), 1u);
}

TEST_F(ChannelTest, StartupFailureKeepsItsTextOverEndAndExit) {
  auto& replies = send("status");
  std::string error;
  for (int i = 0; i < 600; ++i) error += "e\xCC\x81";  // 600 characters of two code points each
  output(nlohmann::json{{"event", "startup_failed"}, {"error", error}}.dump() + "\n");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error.size(), 512u * 3);
  output("");
  launcher_.events.exited(generation());
  EXPECT_EQ(statuses_.back(), replies[0].error);
  // The next launch clears it: end of file speaks again.
  process().alive = false;
  auto& next = send("status");
  output("");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].error, "Owner helper disconnected.");
}

TEST_F(ChannelTest, EndOfFileExitAndTimeOut) {
  auto& first = send("status");
  output("");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].error, "Owner helper disconnected.");
  launcher_.events.exited(generation());
  EXPECT_EQ(
      statuses_.back(),
      "Owner helper stopped. Permissions will expire when policy becomes stale.");  // written also
                                                                                    // with nothing
                                                                                    // pending
  process().alive = false;

  auto& second = send("status");
  ASSERT_EQ(launcher_.launches.size(), 2u);
  ASSERT_EQ(timers_.tasks.size(), 2u);
  EXPECT_EQ(timers_.tasks.back().first, REQUEST_TIMEOUT);
  timers_.run_all();  // the first request's time-out finds another id and does nothing
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].error, "Owner operation outcome unknown. Check status before trying again.");
  EXPECT_EQ(process().terminations, 1);
  // Events of the first helper are dropped.
  launcher_.events.exited(launcher_.launches[0].generation);
  EXPECT_EQ(statuses_.back(), "Owner operation outcome unknown. Check status before trying again.");
  // The terminated helper still runs but gets no further request.
  send("status");
  EXPECT_EQ(launcher_.launches.size(), 3u);
}

TEST_F(ChannelTest, WritesWithoutBlocking) {
  launcher_.events = {};
  auto& replies = send("prepare", {{"approval", {{"origin", std::string(200 * 1024, 'a')}}}});
  // The fake takes everything by default; a full pipe takes only part of the next line.
  ASSERT_EQ(launcher_.processes.size(), 1u);
  output(reply(last_id()));
  ASSERT_EQ(replies.size(), 1u);
  process().room = 1000;
  auto& waiting = send("prepare", {{"approval", {{"origin", std::string(200 * 1024, 'b')}}}});
  EXPECT_EQ(process().writable_requests, 1);
  EXPECT_EQ(statuses_.back(),
            "Waiting for the owner helper. If the system asks, authenticate with your fingerprint "
            "or password within two minutes.");
  process().room = SIZE_MAX;
  launcher_.events.writable(generation());
  EXPECT_EQ(process().written.back(), '\n');
  output(reply(last_id()));
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(waiting[0].ok());

  // A write error at once fails before `request` returns; a later one through the watch.
  process().write_error = "Broken pipe";
  auto& broken = send("status");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].error, "Broken pipe");
  EXPECT_FALSE(channel_->busy());
  process().write_error.reset();
  process().room = 10;
  auto& later = send("status");
  process().write_error = "Broken pipe";
  launcher_.events.writable(generation());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].error, "Broken pipe");
  EXPECT_EQ(statuses_.back(), "Broken pipe");
}

TEST_F(ChannelTest, LaunchFailuresLeaveTheChannelIdle) {
  configuration_error_ = "Owner configuration must be a private file owned by you.";
  auto& refused = send("status");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].error, *configuration_error_);
  EXPECT_TRUE(launcher_.launches.empty());
  configuration_error_.reset();
  launcher_.failure = "Failed to execute child process (No such file or directory)";
  auto& failed = send("status");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error, *launcher_.failure);
  EXPECT_FALSE(channel_->busy());
}

TEST_F(ChannelTest, ShutdownClosesInputAndTerminates) {
  send("status");
  FakeProcess& helper = process();
  channel_->shutdown();
  EXPECT_FALSE(helper.input_open);
  EXPECT_EQ(helper.terminations, 1);
}

TEST(HelperLog, PrivateRegularFileOnly) {
  char pattern[] = "/tmp/qel-owner-log-XXXXXX";
  const std::filesystem::path folder = mkdtemp(pattern);
  const auto log = folder / "owner-helper.log";
  auto opened = open_helper_log(log);
  ASSERT_TRUE(opened) << opened.message();
  ::close(*opened);
  struct stat status {};
  ASSERT_EQ(::stat(log.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // More than 1,048,576 bytes are cut to nothing; exactly that many are kept.
  std::filesystem::resize_file(log, REPLY_BOUND);
  opened = open_helper_log(log);
  ::close(*opened);
  EXPECT_EQ(std::filesystem::file_size(log), REPLY_BOUND);
  std::filesystem::resize_file(log, REPLY_BOUND + 1);
  opened = open_helper_log(log);
  ::close(*opened);
  EXPECT_EQ(std::filesystem::file_size(log), 0u);

  ::chmod(log.c_str(), 0644);
  EXPECT_EQ(open_helper_log(log).message(), "Unsafe owner helper log.");
  ::chmod(log.c_str(), 0600);
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  EXPECT_EQ(open_helper_log(log).message(), "Unsafe owner helper log.");
  const auto link = folder / "linked.log";
  std::filesystem::create_symlink(log, link);
  EXPECT_EQ(open_helper_log(link).message(), "Cannot open private owner helper log.");
  EXPECT_EQ(open_helper_log(folder / "missing" / "owner-helper.log").message(),
            "Cannot open private owner helper log.");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qel::app::owner
