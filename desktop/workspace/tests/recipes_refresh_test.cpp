// One refresh pass over real keepers: the program's directory, an agent found among the
// session's descendants with its session file, extra keys kept, fresh records, a pass that
// goes on past a recipe that is not an object, and the recipe's lock that the pass shares with
// the session host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "desktop/sessions/keeper_gateway.h"
#include "desktop/sessions/session_command.h"
#include "desktop/tests/support/memory_guard.h"
#include "desktop/tests/support/service_process.h"
#include "desktop/sessions/tests/support/sessions_service.h"
#include "desktop/workspace/process_table.h"
#include "desktop/workspace/recipes.h"

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PrivateDir;
using testing::read_file;
using testing::write_file;

const fs::path HOST = fs::path(QEL_BIN_DIR) / "qel-terminal";

// Starts a session through the real host program and returns its id, the first line printed, or an
// empty string on failure. The session keeps running after the command returns.
std::string start(const fs::path& state_dir, const fs::path& cwd, const std::string& script) {
  auto ran = run_command(HOST,
                         {"--state-dir", state_dir.string(), "new", "--cwd", cwd.string(), "--",
                          "/bin/bash", "-c", script},
                         std::nullopt);
  if (!ran || ran->exit_status != 0) return "";
  return ran->out.substr(0, ran->out.find('\n'));
}

// The pid of a process whose command line is `command_line` below `parent`, waited for.
std::uint32_t child_named(std::uint64_t parent, const std::string& command_line) {
  // The shell forks first and the child takes its new name a moment later, so the table is read
  // again every 20 ms, for about 5 seconds, before 0 is returned.
  for (int attempt = 0; attempt < 250; ++attempt) {
    const auto table = recipes::processes();
    for (auto& entry : table.value()) {
      if (entry.parent == parent && entry.command_line == command_line) return entry.pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

class Refresh : public ::testing::Test {
 protected:
  // Sessions outlive the command that started them, so they are stopped here, while the state
  // directory still exists; the members are removed after this.
  void TearDown() override { sessions_test::stop_keepers(state_.path()); }
  PrivateDir state_, work_, home_;
};

TEST_F(Refresh, RecordsTheDirectoryAndTheAgentBelowTheProgram) {
  fs::create_directories(work_.path() / "agent-dir");
  // The agent is a background child and `wait` keeps bash alive as its parent. `exec -a claude`
  // sets the first word of the command line, so "sleep 60" shows up as "claude 60".
  std::string with_agent =
      start(state_.path(), work_.path(), "(exec -a claude sleep 60) & wait");
  // Here exec replaces bash, so the session's own program carries the agent's name and no
  // descendant does.
  std::string agent_itself = start(state_.path(), work_.path(), "exec -a claude sleep 60");
  std::string extra_keys = start(state_.path(), work_.path() / "agent-dir", "exec sleep 60");
  std::string not_object = start(state_.path(), work_.path(), "exec sleep 60");
  std::string no_recipe = start(state_.path(), work_.path(), "exec sleep 60");
  ASSERT_FALSE(with_agent.empty() || agent_itself.empty() || extra_keys.empty() ||
               not_object.empty() || no_recipe.empty());

  auto live = live_sessions(state_.path(), HOST).value();
  ASSERT_EQ(live.size(), 5u);
  std::uint64_t shell_pid = 0;
  for (auto& session : live) {
    if (session.id == with_agent) shell_pid = session.pid;
  }
  // The agent's pid is needed before the pass, because its session file is named after it.
  std::uint32_t agent = child_named(shell_pid, "claude 60");
  ASSERT_NE(agent, 0u);
  fs::create_directories(home_.path() / ".claude" / "sessions");
  write_file(home_.path() / ".claude" / "sessions" / (std::to_string(agent) + ".json"),
             R"({"sessionId":"9f2e-77","name":"fixing","cwd":"/srv/project","other":1})");

  fs::path extra_path = state_.path() / (extra_keys + ".recipe.json");
  json base = json::parse(read_file(extra_path));
  // One key the pass does not know and one value it must replace, to show that it merges into a
  // recipe and does not rewrite it from scratch.
  json with_extras = base;
  with_extras["zz_note"] = {{"keep", true}};
  with_extras["cwd_now"] = "stale";
  write_file(extra_path, with_extras.dump());
  // One recipe is valid JSON but an array, the next is gone altogether; both should end as fresh
  // records without stopping the pass.
  write_file(state_.path() / (not_object + ".recipe.json"), "[1,2]");
  fs::remove(state_.path() / (no_recipe + ".recipe.json"));

  const char* saved_home = std::getenv("HOME");
  ::setenv("HOME", home_.path().c_str(), 1);
  // The pass looks for session files below HOME, so the variable points to the test's directory
  // just for the call.
  recipes::refresh(state_.path(), live);
  if (saved_home) ::setenv("HOME", saved_home, 1);

  auto recipe = [&](const std::string& id) {
    return json::parse(read_file(state_.path() / (id + ".recipe.json")));
  };
  json found = recipe(with_agent);
  EXPECT_EQ(found["cwd_now"], work_.path().string());
  // The directory comes from the session file and not from the process, which runs in the work
  // directory. The key `other` is not copied.
  EXPECT_EQ(found["running"], json::parse(R"({"program":"claude","args":"claude 60",
      "cwd":"/srv/project","conversation":"9f2e-77","name":"fixing"})"));
  EXPECT_GT(found["seen_unix"].get<std::uint64_t>(), 1'700'000'000u);
  EXPECT_EQ(found["command"], json::parse(R"(["/bin/bash","-c","(exec -a claude sleep 60) & wait"])"));

  EXPECT_EQ(recipe(agent_itself)["running"], nullptr);  // only descendants count

  json extras = recipe(extra_keys);
  EXPECT_EQ(extras["zz_note"], with_extras["zz_note"]);
  for (const char* key : {"schema", "id", "command", "cwd", "started_unix"}) {
    EXPECT_EQ(extras[key], base[key]) << key;
  }
  EXPECT_EQ(extras["cwd_now"], (work_.path() / "agent-dir").string());
  // Keys in byte order, compact.
  std::string text = read_file(extra_path);
  // Dumping the parsed document sorts its keys and adds no spaces, so equal text proves both for
  // the file.
  EXPECT_EQ(text, extras.dump());

  for (const std::string& id : {not_object, no_recipe}) {
    json fresh = recipe(id);
    // The size is checked before any key is indexed, since indexing an absent key of a mutable
    // document adds it.
    EXPECT_EQ(fresh.size(), 5u) << fresh;
    EXPECT_EQ(fresh["schema"], "qel.session.recipe.v1");
    EXPECT_EQ(fresh["id"], id);
    EXPECT_EQ(fresh["running"], nullptr);
    EXPECT_EQ(fresh["cwd_now"], work_.path().string());
  }

  // Without its session file, the agent's own directory and no conversation.
  fs::remove_all(home_.path() / ".claude");
  ::setenv("HOME", home_.path().c_str(), 1);
  // The same session list is passed again, so the only change is the missing session file. The
  // name and conversation found by the first pass must go back to null and not linger.
  recipes::refresh(state_.path(), live);
  if (saved_home) ::setenv("HOME", saved_home, 1);
  EXPECT_EQ(recipe(with_agent)["running"],
            json::parse(R"({"program":"claude","args":"claude 60","cwd":")" +
                        work_.path().string() + R"(","conversation":null,"name":null})"));
  EXPECT_FALSE(fs::exists(state_.path() / (with_agent + ".recipe.json.tmp")));
}

// The real service's refresh thread reads an agent's session file only as a regular file
// within its bound: a link to a device that never ends reads as no file, and the service stays
// small.
TEST_F(Refresh, TheServiceTakesALinkToADeviceForNoSessionFile) {
  const fs::path sessions = home_.path() / ".claude" / "sessions";
  std::string with_agent;
  // The callback fills the state directory it is handed, and the link can be made only once the
  // agent runs, because its name holds the agent's pid. HOME reaches the service through env, so
  // the test's own environment stays as it is.
  sessions_test::SessionService service(
      {},
      [&](const fs::path& state) {
        with_agent = start(state, work_.path(), "(exec -a claude sleep 60) & wait");
        const std::vector<LiveSession> live = live_sessions(state, HOST).value();
        for (auto& session : live) {
          if (session.id != with_agent) continue;
          std::uint32_t agent = child_named(session.pid, "claude 60");
          fs::create_directories(sessions);
          fs::create_symlink("/dev/zero", sessions / (std::to_string(agent) + ".json"));
        }
      },
      {"/usr/bin/env", "HOME=" + home_.path().string()});
  ASSERT_TRUE(service.ready()) << service.process().err();
  // An empty directory would mean the agent was not found and no link was made, and the rest would
  // then prove nothing.
  ASSERT_FALSE(fs::is_empty(sessions));

  // The first pass runs right after start-up and stamps the recipe.
  const fs::path path = service.state_dir() / (with_agent + ".recipe.json");
  json recipe;
  // Reading /dev/zero without a bound would grow the service until the machine ran short, so the
  // wait also watches its memory and gives up early.
  testing::GuardedWait wait = testing::wait_within_memory(
      service.process().pid(),
      [&] {
        // With exceptions off, text that does not parse gives a discarded value, which is no
        // object, so the wait simply tries again.
        recipe = json::parse(read_file(path), nullptr, false);
        return recipe.is_object() && recipe.contains("seen_unix");
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(wait.done) << (wait.overgrown ? "the service read /dev/zero on and on: "
                                            : "no pass in time: ")
                         << (wait.peak_bytes >> 20) << " MiB";
  // The agent is still recorded, with its process's directory and nulls, just as when the session
  // file is absent.
  EXPECT_EQ(recipe["running"],
            json::parse(R"({"program":"claude","args":"claude 60","cwd":")" +
                        work_.path().string() + R"(","conversation":null,"name":null})"));
}

// Another process holding a lock file's lock (util-linux flock(1) running a long sleep) for
// as long as this object lives.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& lock) {
    // --no-fork makes flock turn into the sleep itself, so `pid_` is the process that holds the
    // lock. With a fork, the sleeping child would inherit the lock and keep it after flock was
    // killed.
    const char* argv[] = {"flock", "--no-fork", "--exclusive", lock.c_str(),
                          "sleep", "600",       nullptr};
    if (::posix_spawn(&pid_, "/usr/bin/flock", nullptr, nullptr, const_cast<char**>(argv),
                      environ) != 0) {
      // The destructor takes this value to mean that there is nothing to stop.
      pid_ = -1;
      return;
    }
    for (int attempt = 0; attempt < 2000 && !held_; ++attempt) {
      int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
      // The lock is probed from a descriptor of its own: EWOULDBLOCK means another holder has it.
      // If the probe wins the lock, closing the descriptor frees it and flock, which waits, gets
      // it next. The file is not created here, so the open fails until flock has made it. The
      // tries add up to about 10 seconds.
      held_ = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      if (fd >= 0) ::close(fd);
      if (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~LockHolder() {
    // kill with -1 would signal every process the user may signal, and 0 the whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  // Stays false if the lock was not seen taken in time, so tests must check `held` before relying
  // on it.
  bool held_ = false;
};

// While another process holds a recipe's lock, a pass leaves that recipe as it is and the
// session host's `new` with that id fails with its reason instead of writing it; once the
// lock is free, both write.
TEST_F(Refresh, ThePassAndTheSessionHostWriteARecipeOnlyUnderItsLock) {
  std::string id = start(state_.path(), work_.path(), "exec sleep 60");
  ASSERT_FALSE(id.empty());
  auto live = live_sessions(state_.path(), HOST).value();
  ASSERT_EQ(live.size(), 1u);
  const fs::path recipe = state_.path() / (id + ".recipe.json");
  const std::string base = read_file(recipe);
  // An id chosen in advance, so that its lock can be taken before any such session exists.
  const std::string other(32, 'b');
  const fs::path other_recipe = state_.path() / (other + ".recipe.json");
  auto create_other = [&] {
    return run_command(HOST,
                       {"--state-dir", state_.path().string(), "new", "--id", other, "--",
                        "/bin/sh", "-c", "exec sleep 60"},
                       std::nullopt, CommandLimits{std::chrono::seconds(60), 65'536});
  };
  {
    // Both locks last until the end of this block. The destructors wait for the killed processes,
    // so the locks are free when the second half begins.
    LockHolder held(state_.path() / (id + ".recipe.lock"));
    LockHolder other_held(state_.path() / (other + ".recipe.lock"));
    ASSERT_TRUE(held.held() && other_held.held());
    recipes::refresh(state_.path(), live);
    EXPECT_EQ(read_file(recipe), base);
    auto refused = create_other();
    // The command itself ran; the refusal shows in its exit status and its error text.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exit_status, 1);
    EXPECT_EQ(refused->err, "Error: recipe is held by another process\n");
    EXPECT_FALSE(fs::exists(other_recipe));
  }
  // The same pass and the same command are repeated with the locks free, so the lock alone
  // accounts for the different outcome.
  recipes::refresh(state_.path(), live);
  json refreshed = json::parse(read_file(recipe));
  EXPECT_TRUE(refreshed.contains("seen_unix")) << refreshed;
  EXPECT_EQ(refreshed["command"], json::parse(base)["command"]);
  auto created = create_other();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->exit_status, 0) << created->err;
  EXPECT_EQ(json::parse(read_file(other_recipe))["id"], other);
  // Names beginning with a dot would be temporary files from the refused or the finished writes.
  for (const auto& entry : fs::directory_iterator(state_.path())) {
    const std::string name = entry.path().filename();
    EXPECT_NE(name.front(), '.') << "left behind: " << name;
  }
}

TEST(CwdOf, ARemovedDirectoryReadsAsNothing) {
  // The current directory belongs to the whole process, so it is saved here and restored below for
  // the tests that follow.
  const fs::path back = fs::current_path();
  EXPECT_EQ(recipes::cwd_of(static_cast<std::uint32_t>(::getpid())), back.string());
  PrivateDir dir;
  fs::path doomed = dir.path() / "doomed";
  fs::create_directories(doomed);
  fs::current_path(doomed);
  // Linux lets a process's current directory be removed, which leaves the process in a directory
  // that no longer has a path.
  fs::remove(doomed);
  EXPECT_FALSE(recipes::cwd_of(static_cast<std::uint32_t>(::getpid())));
  fs::current_path(back);
  // No process can be looked up as pid 0, so this too gives nothing.
  EXPECT_FALSE(recipes::cwd_of(0));
}

}  // namespace
}  // namespace qel::desktop
