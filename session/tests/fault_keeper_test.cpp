// Keepers under faults: killed outright, clients that send nothing or drip, a child that never
// reads its input, a full disk for logs and recipes, and a keeper socket of another user.
// Figures are printed, never asserted as timings; the bounds below only catch hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "protocol/frame.h"
#include "session/client.h"
#include "session/dispatch.h"
#include "session/tests/support/cli_run.h"
#include "session/tests/support/keeper_harness.h"
#include "session/tests/support/raw_client.h"

namespace qel::session {
namespace {

using namespace testing;
namespace op = protocol::op;
namespace response = protocol::response;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto give_up = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool answers_status(const std::string& dir, const std::string& id) {
  auto answer = call(dir, id, op::Status{});
  return answer && std::holds_alternative<response::Status>(*answer);
}

TEST(KeeperFaults, AKilledKeeperGivesErrorsAtOnceAndListReportsIt) {
  SessionDir dir;
  KeeperSpec spec({"/bin/sh", "-c", "while :; do echo tick; sleep 0.05; done"});
  spec.environment = {{"QEL_TERMINAL_HEARTBEAT_MS", "200"}};
  Keeper keeper(dir.path(), spec);
  keeper.read_until("tick");
  Fd subscription = subscribe_from(keeper.socket(), 0);
  ASSERT_TRUE(subscription.valid());
  ASSERT_TRUE(read_response(subscription.get(), 60s));
  Fd silent = keeper.connect();  // a request half sent when the keeper dies
  ASSERT_TRUE(send_raw(silent.get(), framed(R"({"version":1,)").substr(0, 8)));

  ASSERT_EQ(::kill(keeper.pid(), SIGKILL), 0);
  ASSERT_TRUE(keeper.wait_exit(60s));

  // Every open connection ends (the subscription after whatever was already in flight).
  auto start = Clock::now();
  while (read_response(subscription.get(), 60s)) {
    ASSERT_LT(seconds_since(start), 5.0) << "the subscription outlived its keeper";
  }
  EXPECT_FALSE(read_response(silent.get(), 5s));
  start = Clock::now();
  auto answer = call(dir.path(), keeper.id(), op::Status{});
  EXPECT_FALSE(answer);
  std::printf("[ figures ] call to a killed keeper failed in %.3f s: %s\n", seconds_since(start),
              answer ? "answered" : answer.message().c_str());

  // `list` names it and then removes its socket, since no keeper of it lives; `status` fails
  // with the connect error.
  auto listed = dir.run({"list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.err.find("unreachable keeper " + keeper.id() + ": "), std::string::npos)
      << listed.err;
  EXPECT_FALSE(exists(keeper.socket()));
  auto status = dir.run({"status", keeper.id()});
  EXPECT_EQ(status.status, 1);
  EXPECT_TRUE(status.err.starts_with("Error: ")) << status.err;

  // The session can be started again under its id.
  auto again = dir.run({"new", "--id", keeper.id(), "--", "/bin/sh", "-c", "echo back; sleep 60"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(dir.read_until(keeper.id(), "back").find("back"), std::string::npos);
}

// Clients that open a connection and send nothing, or one byte a second: each gets an error
// response once the keeper's 2 s request time has run out, and a normal call gets through
// meanwhile. The bound of 30 s leaves a busy machine room and still comes long before a
// dripping client would have sent its whole request.
TEST(KeeperFaults, SilentAndDrippingClientsLoseTheirSlotsWithinTheRequestTime) {
  const std::string frame = framed(R"({"version":1,"operation":{"type":"status"}})");
  for (bool drip : {false, true}) {
    SCOPED_TRACE(drip ? "one byte a second" : "silent");
    TempDir dir;
    Keeper keeper(dir.path(), KeeperSpec({"sleep", "600"}));
    std::vector<Fd> clients;
    for (int i = 0; i < 32; ++i) clients.push_back(keeper.connect());
    auto start = Clock::now();
    std::vector<double> answered_after(clients.size(), -1);
    std::vector<std::string> answers(clients.size());
    std::size_t sent = 0;
    double served_after = -1;
    std::thread caller([&] {
      // A normal client, retrying while every slot is taken.
      if (eventually([&] { return answers_status(dir.path(), keeper.id()); }, 30s)) {
        served_after = seconds_since(start);
      }
    });
    ASSERT_GT(frame.size(), 30u);
    while (seconds_since(start) < 30.0) {
      if (drip && sent < frame.size() && seconds_since(start) >= static_cast<double>(sent)) {
        for (auto& client : clients) (void)send_raw(client.get(), frame.substr(sent, 1));
        ++sent;
      }
      std::vector<pollfd> watch;
      for (auto& client : clients) watch.push_back({client.get(), POLLIN, 0});
      ::poll(watch.data(), watch.size(), 50);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (answered_after[i] >= 0 || !(watch[i].revents & (POLLIN | POLLHUP))) continue;
        answered_after[i] = seconds_since(start);
        auto answer = read_response(clients[i].get(), 60s);
        answers[i] = answer ? error_text(*answer) : "no response";
      }
      bool all = std::all_of(answered_after.begin(), answered_after.end(),
                             [](double at) { return at >= 0; });
      if (all) break;
    }
    caller.join();
    double latest = *std::max_element(answered_after.begin(), answered_after.end());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      EXPECT_GE(answered_after[i], 0) << "client " << i << " still held its slot";
      EXPECT_FALSE(answers[i].empty() || answers[i] == "no response") << "client " << i;
    }
    EXPECT_GE(served_after, 0) << "a normal client was locked out";
    std::printf(
        "[ figures ] 32 %s clients: last error answer after %.2f s (%s); a normal call "
        "served after %.2f s\n",
        drip ? "dripping" : "silent", latest, answers[0].c_str(), served_after);
  }
}

TEST(KeeperFaults, AChildThatNeverReadsInputStillHasItsOutputServed) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/sh", "-c",
                                        "stty raw -echo; while :; do echo tick; sleep 0.02; "
                                        "done"}));
  keeper.read_until("tick");
  // Fill the terminal's input, and the keeper's, until input is refused as not accepted.
  std::string block(protocol::INPUT_LIMIT, 'x');
  bool stuck = false;
  for (int i = 0; i < 200 && !stuck; ++i) {
    stuck = error_text(keeper.call(op::Send{"view-0001", "fill" + std::to_string(i), false,
                                            bytes_of(block)})) == kWriterBusy;
  }
  ASSERT_TRUE(stuck);
  // Output goes on being read, stored and pushed while input is held back.
  auto before = as<response::Output>(keeper.call(op::Read{0}));
  ASSERT_TRUE(before);
  Fd subscription = subscribe_from(keeper.socket(), before->next);
  EXPECT_TRUE(eventually(
      [&] {
        auto after = as<response::Output>(keeper.call(op::Read{before->next}));
        return after && after->next > before->next;
      },
      60s))
      << "output stopped while input was stuck";
  auto pushed = read_response(subscription.get(), 60s);
  ASSERT_TRUE(pushed);
  auto frame = std::get_if<response::Frame>(&*pushed);
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->data.empty());
  EXPECT_EQ(keeper.call(op::Stop{}), protocol::Response{response::Ack{}});
  EXPECT_EQ(keeper.wait_exit(60s), 0);
}

// A small file system of its own: tests run as root in CI; elsewhere they are skipped.
class SmallDisk {
 public:
  SmallDisk() {
    mount_ok_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                        "size=64k,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mount_ok_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mount_ok_; }
  std::string path() const { return dir_.path(); }

  // Fills the disk with page-sized files until nothing more fits; then frees `pages` of them.
  void fill_leaving(int pages) {
    std::vector<std::string> files;
    std::string page(4096, 'f');
    for (int i = 0; i < 1000; ++i) {
      std::string name = path() + "/filler-" + std::to_string(i);
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ssize_t wrote = ::write(fd, page.data(), page.size());
      ::close(fd);
      if (wrote != static_cast<ssize_t>(page.size())) {
        ::unlink(name.c_str());
        break;
      }
      files.push_back(name);
    }
    for (int i = 0; i < pages && !files.empty(); ++i) {
      ::unlink(files.back().c_str());
      files.pop_back();
    }
  }
  void free_all() {
    for (int i = 0; i < 1000; ++i) ::unlink((path() + "/filler-" + std::to_string(i)).c_str());
  }

 private:
  TempDir dir_;
  bool mount_ok_ = false;
};

bool recipe_complete_or_absent(const std::string& file) {
  if (!exists(file)) return true;
  std::string text = read_file(file);
  return text.starts_with("{") && text.ends_with("}");
}

// Keepers started with `new`, looked up by their command line.
std::vector<pid_t> running_keepers(const std::string& dir) {
  std::vector<pid_t> alive;
  for (pid_t pid : keepers_of(dir)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z') {
      alive.push_back(pid);
    }
  }
  return alive;
}

TEST(KeeperFaults, AFullDiskFailsSessionCreationCleanlyAndSparesRunningKeepers) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  std::string dir = disk.path() + "/state";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto run = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {"--state-dir", dir});
    return run_cli(words);
  };
  auto running = run({"new", "--", "/bin/sh", "-c", "echo up; exec cat"});
  ASSERT_EQ(running.status, 0) << running.err;
  std::string id = running.out.substr(0, 32);

  // No room for a recipe: `new` fails with the system error and leaves no keeper behind.
  disk.fill_leaving(0);
  auto refused = run({"new", "--", "/bin/sh", "-c", "sleep 600"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: ")) << refused.err;
  EXPECT_NE(refused.err.find("No space left on device"), std::string::npos) << refused.err;
  EXPECT_EQ(running_keepers(dir).size(), 1u);
  auto rewritten = run({"new", "--id", std::string(32, 'a'), "--", "/bin/sh"});
  EXPECT_EQ(rewritten.status, 1) << rewritten.err;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().string().ends_with(".recipe.json")) {
      EXPECT_TRUE(recipe_complete_or_absent(entry.path())) << entry.path();
    }
  }

  // The running keeper takes input and keeps its output: it needs no disk.
  auto acquired = call(dir, id, op::Acquire{false});
  ASSERT_TRUE(acquired) << acquired.message();
  auto lease = as<response::Lease>(*acquired);
  ASSERT_TRUE(lease);
  auto ack = call(dir, id, op::Input{lease->generation, 1, bytes_of("still here\r")});
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, protocol::Response{response::Ack{}});
  auto listed = run({"list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find(id), std::string::npos);

  // Room for the recipe but none for the log: a keeper that fails to start cannot write why,
  // and still ends; `new` reports it instead of hanging.
  disk.free_all();
  disk.fill_leaving(1);
  auto start = Clock::now();
  auto missing = run({"new", "--", "/nonexistent/program"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("keeper exited"), std::string::npos) << missing.err;
  std::printf("[ figures ] a keeper that could not log ended; new reported it in %.2f s\n",
              seconds_since(start));
  EXPECT_EQ(running_keepers(dir).size(), 1u);

  disk.free_all();
  EXPECT_TRUE(answers_status(dir, id));
  EXPECT_EQ(run({"stop", id}).status, 0);
  EXPECT_TRUE(eventually([&] { return running_keepers(dir).empty(); }, 60s));
}

// `qel-terminal` run as another user (uid 65534), with standard error captured.
CliRun run_as_nobody(const std::vector<std::string>& arguments) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> words = {QEL_BIN_DIR "/qel-terminal"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err[1], 2);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  CliRun result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) result.err.append(buffer, n);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A keeper's socket that belongs to another user: seen from that user's side (the state
// directory is theirs, the keeper's socket is root's 0600), nothing may be removed or replaced.
TEST(KeeperFaults, AKeeperSocketOfAnotherUserIsReportedNeverReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"sleep", "600"}));
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  if (run_as_nobody({"--version"}).status != 0)
    GTEST_SKIP() << "the build is not reachable by uid 65534";

  auto listed = run_as_nobody({"--state-dir", dir.path(), "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.err.find("unreachable keeper " + keeper.id() + ": Permission denied"),
            std::string::npos)
      << listed.err;
  auto status = run_as_nobody({"--state-dir", dir.path(), "status", keeper.id()});
  EXPECT_EQ(status.status, 1);
  auto taken = run_as_nobody(
      {"--state-dir", dir.path(), "new", "--id", keeper.id(), "--", "/bin/sh", "-c", "sleep 60"});
  EXPECT_EQ(taken.status, 1) << "a second keeper was started for a live session";
  EXPECT_NE(taken.err.find("Permission denied"), std::string::npos) << taken.err;

  EXPECT_TRUE(exists(keeper.socket()));
  EXPECT_TRUE(as<response::Status>(keeper.call(op::Status{})));
  EXPECT_TRUE(keeper.running());
  EXPECT_EQ(running_keepers(dir.path()).size(), 1u);  // the first one only: none of `new`
  ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
}

}  // namespace
}  // namespace qel::session
