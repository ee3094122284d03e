// `attach` on a real pseudo-terminal: keys typed with pauses reach the session exactly once,
// Ctrl-] detaches, a takeover is reported, window sizes follow, finished sessions replay, a
// closed window gives the lease back, and the ways it fails say what happened.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "session/tests/support/cli_run.h"
#include "session/tests/support/keeper_harness.h"
#include "session/tests/support/pty_driver.h"

namespace qel::session::testing {
namespace {

using protocol::response::Lease;

std::vector<std::string> attach_args(const Keeper& keeper, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--state-dir", keeper.state_dir(), "attach", keeper.id()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

bool lease_is_free(const Keeper& keeper) {
  auto answer = keeper.call(protocol::op::Acquire{false});
  auto* lease = std::get_if<Lease>(&answer);
  if (lease == nullptr) return false;
  keeper.call(protocol::op::Release{lease->generation});
  return true;
}

TEST(Attach, TypedKeysArriveExactlyOnceAndCtrlRightBracketDetaches) {
  TempDir dir;
  TempDir work;
  std::string received = work.path() + "/received";
  Keeper keeper(dir.path(), KeeperSpec({"/bin/sh", "-c",
                                        "stty raw -echo; echo ready; head -c 11 > " + received +
                                            "; echo; echo got-all; exec cat"}));
  PtyDriver terminal(attach_args(keeper), 90, 20);
  ASSERT_TRUE(terminal.wait_for("ready")) << terminal.shown() << terminal.err();

  // Each key arrives after a pause, as a person types.
  terminal.type_keys({"h", "i", "\x03", "\x1bx", "\x7f", "\x1b[A", "\r", "\x1b"});
  ASSERT_TRUE(terminal.wait_for("got-all")) << terminal.shown() << terminal.err();
  EXPECT_EQ(read_file(received), "hi\x03\x1bx\x7f\x1b[A\r\x1b");

  // The window size was given to the session when the attach began.
  auto answer = keeper.call(protocol::op::Screen{});
  auto* screen = std::get_if<protocol::response::Screen>(&answer);
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->cols, 90);
  EXPECT_EQ(screen->rows, 20);

  EXPECT_FALSE(lease_is_free(keeper));
  terminal.type("\x1d");
  EXPECT_EQ(terminal.wait_exit(), 0) << terminal.err();
  EXPECT_EQ(terminal.err(), "");
  EXPECT_NE(terminal.mode().c_lflag & ICANON, 0u);  // the terminal is back in its normal mode
  EXPECT_TRUE(lease_is_free(keeper));
  EXPECT_TRUE(keeper.running());
}

TEST(Attach, ATakeoverIsReportedToTheFirstAttachAtItsNextKey) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/cat"}));
  PtyDriver first(attach_args(keeper));
  first.type_keys({"a"});
  // In the session's output, not on the outer terminal: until the attach turns its echo off the
  // terminal shows the key itself, before the attach has even taken the lease.
  ASSERT_NE(keeper.read_until("a").find('a'), std::string::npos) << first.err();

  PtyDriver refused(attach_args(keeper));
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_EQ(refused.err(),
            "Error: cannot take control: Error { message: \"session already controlled; explicit "
            "takeover required\" }; another client holds it: attach with --takeover to take it "
            "over\n");

  PtyDriver second(attach_args(keeper, {"--takeover"}));
  second.type_keys({"b"});
  ASSERT_NE(keeper.read_until("ab").find("ab"), std::string::npos) << second.err();

  first.type_keys({"c"});
  EXPECT_EQ(first.wait_exit(), 1);
  EXPECT_EQ(first.err(),
            "Error: operation not acknowledged; inspect before retrying: Error { message: "
            "\"stale controller generation\" } (1 typed bytes not sent)\n");
  EXPECT_NE(first.mode().c_lflag & ICANON, 0u);
  EXPECT_FALSE(lease_is_free(keeper));  // the first one's release did not free the second's lease

  second.type("\x1d");
  EXPECT_EQ(second.wait_exit(), 0) << second.err();
  EXPECT_EQ(keeper.read_until("abc", std::chrono::milliseconds(500)).find("c"), std::string::npos);
}

TEST(Attach, FollowsWindowSizeChanges) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/cat"}));
  PtyDriver terminal(attach_args(keeper));
  terminal.type_keys({"x"});
  ASSERT_TRUE(terminal.wait_for("x"));
  terminal.resize(120, 40);
  protocol::response::Screen size;
  for (int i = 0; i < 200 && size.cols != 120; ++i) {
    auto answer = keeper.call(protocol::op::Screen{});
    auto* screen = std::get_if<protocol::response::Screen>(&answer);
    ASSERT_NE(screen, nullptr);
    size = *screen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(size.cols, 120);
  EXPECT_EQ(size.rows, 40);
  terminal.type("\x1d");
  EXPECT_EQ(terminal.wait_exit(), 0);
}

TEST(Attach, AFinishedSessionReplaysItsOutputAndReturns) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/echo", "all done"}));
  keeper.read_until("all done");
  for (int i = 0; i < 200; ++i) {
    auto answer = keeper.call(protocol::op::Read{0});
    auto* output = std::get_if<protocol::response::Output>(&answer);
    if (output != nullptr && output->exited) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  PtyDriver terminal(attach_args(keeper));
  EXPECT_EQ(terminal.wait_exit(), 0) << terminal.err();
  EXPECT_EQ(terminal.shown(), "all done\r\n");
  EXPECT_TRUE(lease_is_free(keeper));
}

TEST(Attach, WithoutATerminalItFailsAndReleasesTheLease) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/cat"}));
  CliRun run = run_cli(attach_args(keeper));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: attach needs a terminal\n");
  EXPECT_TRUE(lease_is_free(keeper));
}

// Closing the terminal window hangs the attach up; a termination request ends it too. Either
// way it gives the lease back as Ctrl-] does, so that a plain attach gets the session.
TEST(Attach, AHangupOrTerminationReleasesTheLease) {
  TempDir dir;
  // What the attach shows comes after it has taken the lease.
  Keeper keeper(dir.path(), KeeperSpec({"/bin/sh", "-c", "echo ready; exec cat"}));
  for (int signal : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal);
    PtyDriver first(attach_args(keeper));
    ASSERT_TRUE(first.wait_for("ready")) << first.err();
    ASSERT_FALSE(lease_is_free(keeper));
    if (signal == SIGHUP) {
      first.hang_up();
    } else {
      first.signal(SIGTERM);
    }
    EXPECT_EQ(first.wait_exit(), 1);

    PtyDriver second(attach_args(keeper));
    ASSERT_TRUE(second.wait_for("ready")) << second.err();
    second.type("\x1d");
    EXPECT_EQ(second.wait_exit(), 0) << second.err();
    EXPECT_TRUE(lease_is_free(keeper));
  }
}

TEST(Attach, SaysWhenThereIsNoSessionOrItEnds) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/sh", "-c", "echo ready; exec cat"}));
  std::string unknown(32, 'a');
  PtyDriver missing({"--state-dir", dir.path(), "attach", unknown});
  EXPECT_EQ(missing.wait_exit(), 1);
  EXPECT_EQ(missing.err(), "Error: no session " + unknown + "\n");

  PtyDriver terminal(attach_args(keeper));
  ASSERT_TRUE(terminal.wait_for("ready")) << terminal.err();
  CliRun stop = run_cli({"--state-dir", keeper.state_dir(), "stop", keeper.id()});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(terminal.wait_exit(), 1);
  EXPECT_EQ(terminal.err(), "Error: session " + keeper.id() + " has ended\n");
  EXPECT_NE(terminal.mode().c_lflag & ICANON, 0u);
}

}  // namespace
}  // namespace qel::session::testing
