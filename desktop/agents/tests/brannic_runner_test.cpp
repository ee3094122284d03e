// The bounded command runner: output bounds, exit status, UTF-8, the time-out with the child
// reaped, and a grandchild that holds the pipes after the child has gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "desktop/agents/command_runner.h"

namespace qel::desktop::decide {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Result<std::string> shell(const std::string& script, std::chrono::milliseconds timeout = 5s) {
  return run_command({"/bin/sh", "-c", script}, timeout);
}

std::string bytes_script(const std::string& count, const char* redirect = "") {
  return "head -c " + count + " /dev/zero | tr '\\0' x" + redirect;
}

TEST(CommandRunner, BoundsStatusAndText) {
  struct Case {
    std::string script;
    const char* failure;  // nullptr: success
  } cases[] = {
      {bytes_script("2097152"), nullptr},
      {bytes_script("2097153"), TOO_LARGE},
      {bytes_script("3000000", " >&2"), TOO_LARGE},
      {bytes_script("2097152", " >&2"), nullptr},
      {bytes_script("3000000") + "; exit 1", TOO_LARGE},  // size before exit status
      {"echo '{\"ok\":true}'; exit 1", REQUEST_FAILED},
      {"kill -9 $$", REQUEST_FAILED},
      {"printf '\\377'", NOT_UTF8},
      {"printf '\\377'; exit 2", REQUEST_FAILED},
      {"read line; echo \"[$line]\"", nullptr},  // standard input is the null device
  };
  for (const auto& c : cases) {
    auto result = shell(c.script);
    if (c.failure) {
      ASSERT_FALSE(result) << c.script;
      EXPECT_EQ(result.message(), c.failure) << c.script;
    } else {
      EXPECT_TRUE(result) << c.script << ": " << result.message();
    }
  }
  EXPECT_EQ(shell(bytes_script("2097152"))->size(), 2097152u);
  EXPECT_EQ(*shell("read line; echo \"[$line]\""), "[]\n");
  auto missing = run_command({"/nonexistent/bn", "--home", "x"}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), COULD_NOT_START);
}

TEST(CommandRunner, NoDescriptorAboveTwoReachesTheChild) {
  auto listed = shell("ls /proc/self/fd");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, "0\n1\n2\n3\n");  // 3 is the directory ls reads
}

TEST(CommandRunner, TimeOutKillsAndReapsNeverEarly) {
  const auto started = Clock::now();
  auto result = shell("exec sleep 30", 400ms);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), NOT_IN_TIME);
  EXPECT_GE(took, 400ms);
  // Killed, not waited for: well before the child's own end.
  EXPECT_LT(took, 20s);
  // Reaped: no child of ours is left, not even a zombie.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(CommandRunner, GrandchildHoldingThePipesDoesNotHoldTheAnswer) {
  // The child answers and exits 0; what it left behind keeps both pipes open for 30 s. The
  // answer stands at the runner's limit (ample for a shell to echo and exit), not after the
  // grandchild's 30 s.
  const auto started = Clock::now();
  auto result = shell("sleep 30 & echo '{\"ok\":true}'; exit 0", 5s);
  const auto took = Clock::now() - started;
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(*result, "{\"ok\":true}\n");
  EXPECT_LT(took, 20s);
  // A child that dies and leaves a writer behind: the time-out, not a hang.
  result = shell("sleep 30 & exec sleep 30", 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), NOT_IN_TIME);
}

}  // namespace
}  // namespace qel::desktop::decide
