// `attach` from windows the keeper's size limit does not fit, on a real pseudo-terminal: a
// large window attaches with the largest session within the limit and says so once, growing
// past the limit during an attach keeps it going, and a terminal with no size counts as 80x24.
#include <gtest/gtest.h>

#include "session/tests/support/keeper_harness.h"
#include "session/tests/support/pty_driver.h"

namespace qel::session::testing {
namespace {

// A program that says its terminal's size at its start and whenever it changes ("size ROWS
// COLS"), and echoes what it reads through `cat`. The shell waits on `cat` rather than reading
// itself: a trap interrupts `wait` at once, where it waits for a `read` to end.
const char* const kSaysItsSize =
    "say() { echo \"size $(stty size)\"; }; trap say WINCH; say; echo ready; "
    "cat <&0 & while :; do wait; done";

// The session's size, as the keeper's screen has it, once its program has said it is `cols` by
// `rows`; 0 by 0 when it never said so.
std::pair<int, int> size_once(const Keeper& keeper, int cols, int rows) {
  const std::string said = "size " + std::to_string(rows) + " " + std::to_string(cols) + "\r\n";
  if (keeper.read_until(said).find(said) == std::string::npos) return {0, 0};
  auto screen = as<protocol::response::Screen>(keeper.call(protocol::op::Screen{}));
  if (!screen) return {0, 0};
  return {screen->cols, screen->rows};
}

const char* const kTooLarge = "larger than a session can be";

TEST(AttachWindowSize, AWindowWiderThanTheLimitAttachesTypesAndGrowsFurther) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/bash", "-c", kSaysItsSize}));
  PtyDriver terminal(attach_command(keeper), 250, 60);
  ASSERT_TRUE(terminal.wait_for("ready")) << terminal.err();
  EXPECT_EQ(size_once(keeper, 240, 60), std::make_pair(240, 60));
  terminal.type("typed-1\r");
  ASSERT_TRUE(terminal.wait_for("typed-1\r\ntyped-1")) << terminal.err();

  // Maximised further, past both limits: the attach goes on.
  terminal.resize(300, 120);
  EXPECT_EQ(size_once(keeper, 240, 100), std::make_pair(240, 100));
  terminal.type("typed-2\r");
  ASSERT_TRUE(terminal.wait_for("typed-2\r\ntyped-2")) << terminal.err();
  terminal.type("\x1d");
  EXPECT_EQ(terminal.wait_exit(), 0) << terminal.err();
  EXPECT_EQ(occurrences(terminal.err(), kTooLarge), 1u) << terminal.err();
  EXPECT_NE(terminal.err().find("this window is 250x60, larger than a session can be: the session "
                                "is 240x60]"),
            std::string::npos)
      << terminal.err();
}

TEST(AttachWindowSize, AWindowWithinTheLimitThatGrowsPastItIsToldWhenItDoes) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/bash", "-c", kSaysItsSize}));
  PtyDriver terminal(attach_command(keeper), 100, 30);
  ASSERT_TRUE(terminal.wait_for("ready")) << terminal.err();
  terminal.resize(120, 130);
  EXPECT_EQ(size_once(keeper, 120, 100), std::make_pair(120, 100));
  terminal.type("after\r");
  ASSERT_TRUE(terminal.wait_for("after\r\nafter")) << terminal.err();
  terminal.type("\x1d");
  EXPECT_EQ(terminal.wait_exit(), 0) << terminal.err();
  EXPECT_EQ(occurrences(terminal.err(), kTooLarge), 1u) << terminal.err();
}

TEST(AttachWindowSize, ATerminalWithNoSizeCountsAs80By24) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/bash", "-c", kSaysItsSize}));
  PtyDriver terminal(attach_command(keeper), 0, 0);
  ASSERT_TRUE(terminal.wait_for("ready")) << terminal.err();
  EXPECT_EQ(size_once(keeper, 80, 24), std::make_pair(80, 24));
  terminal.type("typed\r");
  ASSERT_TRUE(terminal.wait_for("typed\r\ntyped")) << terminal.err();
  terminal.type("\x1d");
  EXPECT_EQ(terminal.wait_exit(), 0) << terminal.err();
  EXPECT_EQ(terminal.err(), "");
}

}  // namespace
}  // namespace qel::session::testing
