// What an attach does to the person's terminal on a real pseudo-terminal: every way out puts
// back the modes the session turned on, a paste reaches the session once and in its place, and
// a re-attach whose history has lost its start shows the keeper's screen.
#include <gtest/gtest.h>

#include <csignal>

#include "session/tests/support/cli_run.h"
#include "session/tests/support/keeper_harness.h"
#include "session/tests/support/outer_terminal.h"
#include "session/tests/support/pty_driver.h"
#include "terminal/screen.h"

namespace qel::session::testing {
namespace {

std::vector<std::string> attach_args(const Keeper& keeper) {
  return {"--state-dir", keeper.state_dir(), "attach", keeper.id()};
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// A session that turns on every mode a full-screen program may, as vim with the mouse on does.
const char* const kModesOn =
    "stty raw -echo; printf '\\033[?1049h\\033[?1000h\\033[?1006h\\033=\\033[?1h\\033[?2004h"
    "\\033[?25l\\033[31mMODES-ON'; head -c 1 >/dev/null; printf ' bye'; exec cat";

TEST(AttachTerminal, EveryWayOutPutsBackWhatTheSessionTurnedOn) {
  struct WayOut {
    const char* name;
    std::function<void(PtyDriver&)> leave;
    int status;
  };
  std::vector<WayOut> ways = {
      {"Ctrl-]", [](PtyDriver& terminal) { terminal.type("\x1d"); }, 0},
      {"SIGTERM", [](PtyDriver& terminal) { terminal.signal(SIGTERM); }, 1},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    Keeper keeper(dir.path(), KeeperSpec({"/bin/sh", "-c", kModesOn}));
    PtyDriver terminal(attach_args(keeper));
    ASSERT_TRUE(terminal.wait_for("MODES-ON")) << terminal.err();
    OuterModes all{true, true, true, true, true, true, true};
    ASSERT_EQ(outer_modes(terminal.shown()), all) << describe(outer_modes(terminal.shown()));
    way.leave(terminal);
    EXPECT_EQ(terminal.wait_exit(), way.status) << terminal.err();
    EXPECT_EQ(outer_modes(terminal.shown()), OuterModes{})
        << describe(outer_modes(terminal.shown()));
  }
}

TEST(AttachTerminal, ASessionThatEndsPutsBackWhatItTurnedOn) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/sh", "-c",
                                        "printf '\\033[?1049h\\033[?1002h\\033[?2004h"
                                        "\\033[44mFULL'; head -c 1 >/dev/null"}));
  PtyDriver terminal(attach_args(keeper));
  ASSERT_TRUE(terminal.wait_for("FULL")) << terminal.err();
  terminal.type("\r");
  EXPECT_EQ(terminal.wait_exit(), 0) << terminal.err();
  EXPECT_EQ(outer_modes(terminal.shown()), OuterModes{}) << describe(outer_modes(terminal.shown()));
}

TEST(AttachTerminal, APasteIntoBashRunsOnce) {
  TempDir dir;
  KeeperSpec spec({"/bin/bash", "--norc", "--noprofile", "-i"});
  spec.environment["PS1"] = "prompt$ ";
  spec.environment["INPUTRC"] = "/dev/null";
  Keeper keeper(dir.path(), spec);
  PtyDriver terminal(attach_args(keeper));
  ASSERT_TRUE(terminal.wait_for("prompt$ ")) << terminal.err();
  // bash asks for bracketed paste before it reads a line; the terminal then wraps the paste.
  ASSERT_TRUE(terminal.wait_for("\x1b[?2004h")) << terminal.shown();
  terminal.type("\x1b[200~echo pasted-text-123\x1b[201~");
  terminal.type_keys({"\r"});
  ASSERT_TRUE(terminal.wait_for("\rpasted-text-123\r\n")) << terminal.shown();
  terminal.type_keys({"e", "x", "i", "t", "\r"});
  EXPECT_EQ(terminal.wait_exit(), 0) << terminal.err();
  EXPECT_EQ(count(terminal.shown(), "\rpasted-text-123\r\n"), 1u) << terminal.shown();
}

TEST(AttachTerminal, APasteIntoVimIsSavedWithWhatWasTypedAfterIt) {
  TempDir dir;
  TempDir work;
  std::string file = work.path() + "/pasted.txt";
  Keeper keeper(dir.path(),
                KeeperSpec({"/usr/bin/vim", "-u", "NONE", "-N", "-n", "-c", "set mouse=a", file}));
  PtyDriver terminal(attach_args(keeper));
  ASSERT_TRUE(terminal.wait_for("pasted.txt")) << terminal.err();
  terminal.type_keys({"i"});
  terminal.type("\x1b[200~pasted line\x1b[201~");
  terminal.type_keys({"t", "y", "p", "e", "d", "\x1b", ":", "w", "q", "\r"});
  EXPECT_EQ(terminal.wait_exit(), 0) << terminal.err();
  EXPECT_EQ(read_file(file), "pasted linetyped\n");
  EXPECT_EQ(outer_modes(terminal.shown()), OuterModes{}) << describe(outer_modes(terminal.shown()));
}

// The picture was drawn before the history's start; what follows changes one cell over and over,
// as a program that repaints only what changes does.
TEST(AttachTerminal, AReattachAfterAHistoryGapShowsTheKeepersScreen) {
  TempDir dir;
  Keeper keeper(dir.path(),
                KeeperSpec({"/bin/sh", "-c",
                            "stty raw -echo; printf '\\033[2J\\033[1;1HTOP\\033[5;1HBOTTOM'; "
                            "yes \"$(printf '\\033[3;1Hx')\" | head -n 160000 | tr -d '\\n'; "
                            "printf '\\033[?1000h\\033[4;1HEND'; exec cat"}));
  keeper.read_until("END", std::chrono::seconds(60));
  PtyDriver terminal(attach_args(keeper));
  ASSERT_TRUE(terminal.wait_for("END", std::chrono::seconds(60))) << terminal.err();
  terminal.type_keys({"!"});
  ASSERT_TRUE(terminal.wait_for("!")) << terminal.err();

  qel::terminal::Screen screen;
  screen.feed(terminal.shown());
  auto lines = screen.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "TOP");
  EXPECT_EQ(lines[2], "x");
  EXPECT_EQ(lines[3], "END!");
  EXPECT_EQ(lines[4], "BOTTOM");
  // The mouse reports the retained output turned on are on, and off again after the detach.
  EXPECT_TRUE(outer_modes(terminal.shown()).mouse_reports);
  terminal.type("\x1d");
  EXPECT_EQ(terminal.wait_exit(), 0);
  EXPECT_EQ(outer_modes(terminal.shown()), OuterModes{}) << describe(outer_modes(terminal.shown()));
}

}  // namespace
}  // namespace qel::session::testing
