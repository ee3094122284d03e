// The owner channel on real processes: GSubprocess, pipes and the GLib main loop against the
// fake owner helper, including helpers that misbehave on purpose.
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>

#include "app/owner/channel.h"
#include "app/owner/gio_helper.h"
#include "app/owner/tests/support/fakes.h"

namespace qel::app::owner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The limit only ends a test whose event never comes: a busy machine may take long to start the
// fake helper (a Python program).
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

bool process_alive(int pid) {
  // A zombie counts as gone: GLib reaps it on its next iteration. A process reaped between
  // the open and the read fails the read with ESRCH (a stream would throw): gone as well.
  const int file = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char buffer[512];
  const ssize_t count = ::read(file, buffer, sizeof buffer);
  ::close(file);
  if (count <= 0) return false;
  const std::string text(buffer, static_cast<std::size_t>(count));
  const auto close = text.rfind(')');
  return !text.empty() && close != std::string::npos && text[close + 2] != 'Z';
}

// Memory the process holds: under AddressSanitizer its live allocations (freed blocks stay
// resident in its quarantine), else the resident set.
long resident_kib() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#endif
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class GioChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the application does
    char pattern[] = "/tmp/qel-owner-gio-XXXXXX";
    folder_ = mkdtemp(pattern);
    std::ofstream(folder_ / "config.json") << "{}";
    ::chmod((folder_ / "config.json").c_str(), 0600);
    script_ = {{"record", (folder_ / "record.ndjson").string()}};
    ::setenv("QEL_FAKE_OWNER", (folder_ / "script.json").c_str(), 1);
  }
  void TearDown() override {
    channel_.reset();
    for (int pid : pids()) ::kill(pid, SIGKILL);
    std::filesystem::remove_all(folder_);
  }

  // `by_hand`: the request time-out waits for `hand_timers_`, so a test ends a request when the
  // helper has reached the state it needs, however slowly it started.
  OwnerChannel& channel(bool by_hand = false) {
    std::ofstream(folder_ / "script.json") << script_.dump();
    OwnerChannel::Setup setup;
    setup.program = std::string(QEL_SOURCE_DIR) + "/tests/fakes/owner-helper";
    setup.configuration = [this]() -> Result<OwnerConfiguration> {
      return OwnerConfiguration{folder_ / "config.json", nlohmann::json::object(), "/nowhere"};
    };
    setup.status = [this](const std::string& text) { status_ = text; };
    Timers& timers = by_hand ? static_cast<Timers&>(hand_timers_) : timers_;
    channel_ = std::make_unique<OwnerChannel>(std::move(setup), launcher_, timers);
    return *channel_;
  }
  std::vector<OwnerReply>& send(const std::string& op,
                                nlohmann::json args = nlohmann::json::object()) {
    auto& replies = replies_.emplace_back();
    channel_->request(op, args, [&replies](const OwnerReply& reply) { replies.push_back(reply); });
    return replies;
  }
  std::vector<nlohmann::json> records() {
    std::vector<nlohmann::json> lines;
    std::ifstream file(folder_ / "record.ndjson");
    for (std::string line; std::getline(file, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  std::vector<int> pids() {
    std::vector<int> found;
    for (const auto& record : records())
      if (record.contains("argv")) found.push_back(record["pid"]);
    return found;
  }
  static bool one(const std::vector<OwnerReply>& replies) { return replies.size() == 1; }

  std::filesystem::path folder_;
  nlohmann::json script_;
  GioLauncher launcher_;
  GioTimers timers_;
  fakes::FakeTimers hand_timers_;
  std::string status_;
  std::deque<std::vector<OwnerReply>> replies_;
  std::unique_ptr<OwnerChannel> channel_;
};

TEST_F(GioChannelTest, RoundTripsSplitLinesAndShutdown) {
  script_["ops"]["pairing"] = {{"raw",
                                {R"({"id":"{id}","ok":)", R"(true,"result":{"endpoint":"e"}})"
                                                          "\n{\"id\":\"x\"}\n"}},
                               {"pause", 0.05}};
  channel();
  auto& status = send("status");
  ASSERT_TRUE(run_until([&] { return one(status); }));
  EXPECT_EQ(status[0].result->at("summary"), "status ok");
  auto& pairing = send("pairing");
  ASSERT_TRUE(run_until([&] { return one(pairing); }));
  EXPECT_EQ(pairing[0].result->at("endpoint"), "e");
  const auto lines = records();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["argv"], (nlohmann::json{"--config", (folder_ / "config.json").string()}));
  EXPECT_EQ(lines[2]["line"]["op"], "pairing");
  struct stat log {};
  ASSERT_EQ(::stat((folder_ / "owner-helper.log").c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 0777, 0600u);

  const int pid = pids()[0];
  channel_->shutdown();
  EXPECT_TRUE(run_until([&] { return !process_alive(pid); }));
}

TEST_F(GioChannelTest, HelperThatStopsReadingGivesTheWriteError) {
  script_["ops"]["status"] = {{"close_stdin", true}};
  channel();
  auto& first = send("status");
  ASSERT_TRUE(run_until([&] { return one(first); }));
  auto& second = send("status");
  ASSERT_EQ(second.size(), 1u);  // before `request` returned
  EXPECT_EQ(second[0].error, "Broken pipe");
  EXPECT_FALSE(channel_->busy());
}

TEST_F(GioChannelTest, HelperIgnoringSigtermIsKilledAndReplaced) {
  script_["ignore_term"] = true;
  script_["stay"] = true;  // nor does the end of its input end it: only SIGKILL does
  script_["ops"]["status"] = {{"silent", true}};
  channel(/*by_hand=*/true);
  auto& first = send("status");
  // The fake ignores SIGTERM from before it records its start; the request is recorded next.
  ASSERT_TRUE(run_until([&] { return records().size() == 2; }));
  ASSERT_TRUE(first.empty());
  hand_timers_.run_all();
  ASSERT_TRUE(one(first));
  EXPECT_EQ(first[0].error, "Owner operation outcome unknown. Check status before trying again.");
  ASSERT_EQ(pids().size(), 1u);
  const int pid = pids()[0];
  EXPECT_TRUE(run_until([&] { return !process_alive(pid); }));
  auto& second = send("approve");
  ASSERT_TRUE(run_until([&] { return one(second); }));
  EXPECT_TRUE(second[0].ok()) << second[0].error;
  ASSERT_EQ(pids().size(), 2u);
  EXPECT_NE(pids()[1], pid);
}

TEST_F(GioChannelTest, HelperNotReadingNeverBlocksTheLoop) {
  script_["read"] = false;
  // A blocking write would never return here: the helper never reads the line.
  channel(/*by_hand=*/true);
  auto& replies = send("prepare", {{"approval", {{"origin", std::string(200 * 1024, 'a')}}}});
  EXPECT_TRUE(replies.empty());
  // The loop runs other work while the rest of the line waits for the pipe.
  bool pinged = false;
  timers_.after(0ms, [&] { pinged = true; });
  ASSERT_TRUE(run_until([&] { return pinged; }));
  EXPECT_TRUE(replies.empty());
  hand_timers_.run_all();
  ASSERT_TRUE(one(replies));
  EXPECT_EQ(replies[0].error, "Owner operation outcome unknown. Check status before trying again.");
}

TEST_F(GioChannelTest, FloodWithoutLineEndIsCutAtTheBound) {
  script_["ops"]["status"] = {{"flood", 200 * 1024 * 1024}};
  channel();
  auto& warm = send("approve");  // the fake's default answer, so the helper is running
  ASSERT_TRUE(run_until([&] { return one(warm); }));
  const long before = resident_kib();
  auto& replies = send("status");
  ASSERT_TRUE(run_until([&] { return one(replies); }));
  EXPECT_EQ(replies[0].error, "Owner response exceeded its bound.");
  EXPECT_LT(resident_kib() - before, 4 * 1024);
  const int pid = pids()[0];
  EXPECT_TRUE(run_until([&] { return !process_alive(pid); }));
}

// A helper that streams short whole lines for ever: the loop keeps answering while the channel
// reads it a turn at a time, and the channel ends it once its stray lines pass their bound.
TEST_F(GioChannelTest, StreamingHelperIsEndedAndTheLoopKeepsAnswering) {
  script_["ops"]["status"] = {{"stream", R"({"event":"noise"})"}};
  channel();
  auto& warm = send("approve");
  ASSERT_TRUE(run_until([&] { return one(warm); }));
  auto& replies = send("status");
  int answered = 0;
  std::function<void()> ping = [&] {
    timers_.after(5ms, [&] {
      ++answered;
      if (replies.empty()) ping();
    });
  };
  ping();
  ASSERT_TRUE(run_until([&] { return one(replies); }, 20s));
  EXPECT_EQ(replies[0].error, TEXT_BOUND);
  EXPECT_EQ(status_, TEXT_BOUND);
  EXPECT_GT(answered, 1);  // the loop answered while the lines came in, not only afterwards
  const int pid = pids()[0];
  EXPECT_TRUE(run_until([&] { return !process_alive(pid); }, 5s));
}

// The log never grows past its bound, not even for a moment, while the helper writes three
// times as much; the helper is never held up by it, and what it writes next still lands.
TEST_F(GioChannelTest, HelperLogStaysWithinItsBoundWhileTheHelperWrites) {
  script_["ops"]["status"] = {{"log", 3 * LOG_BOUND}};
  script_["ops"]["approve"] = {{"log", 10}};
  channel();
  const auto log = folder_ / "owner-helper.log";
  std::uintmax_t largest = 0;
  const auto watched = [&](const std::function<bool()>& done) {
    return [&, done] {
      std::error_code error;
      largest = std::max(largest, std::filesystem::file_size(log, error));
      return done();
    };
  };
  auto& logged = send("status");
  ASSERT_TRUE(run_until(watched([&] { return one(logged); })));
  EXPECT_LE(largest, LOG_BOUND);
  const auto before = std::filesystem::file_size(log);
  auto& more = send("approve");
  ASSERT_TRUE(run_until(watched([&] {
    return one(more) && std::filesystem::file_size(log) != before;
  })));
  EXPECT_LE(largest, LOG_BOUND);
  EXPECT_GT(std::filesystem::file_size(log), 0u);
  EXPECT_TRUE(process_alive(pids()[0]));
  EXPECT_EQ(pids().size(), 1u);
}

TEST_F(GioChannelTest, StartupFailureSurvivesEndAndExit) {
  std::string error;
  for (int i = 0; i < 600; ++i)
    error += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // one character, two code points
  script_["startup"] = {nlohmann::json{{"event", "startup_failed"}, {"error", error}}.dump() +
                        "\n"};
  script_["ops"]["status"] = {{"exit", 3}};
  channel();
  auto& replies = send("status");
  ASSERT_TRUE(run_until([&] { return one(replies); }));
  const int pid = pids()[0];
  ASSERT_TRUE(run_until([&] { return !process_alive(pid); }));
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(replies[0].error, error.substr(0, 512 * 8));
  EXPECT_EQ(status_, replies[0].error);
}

TEST_F(GioChannelTest, EndOfFileAndExitTexts) {
  script_["stay"] = true;
  script_["ops"]["status"] = {{"close_stdout", true}};
  script_["ops"]["approve"] = {{"exit", 0}};
  channel();
  auto& closed = send("status");
  ASSERT_TRUE(run_until([&] { return one(closed); }));
  EXPECT_EQ(closed[0].error, "Owner helper disconnected.");
  channel_->shutdown();
  ASSERT_TRUE(run_until([&] {
    return status_ == "Owner helper stopped. Permissions will expire when policy becomes stale.";
  }));
  auto& exited = send("approve");
  ASSERT_TRUE(run_until([&] { return one(exited); }));
  // End of file and exit race; whichever comes first ends the request.
  EXPECT_TRUE(exited[0].error == "Owner helper disconnected." ||
              exited[0].error ==
                  "Owner helper stopped. Permissions will expire when policy becomes stale.")
      << exited[0].error;
}

}  // namespace
}  // namespace qel::app::owner
