// Pastes through `attach` on a real pseudo-terminal into real keepers: a paste that a program does
// not read for a long while waits and then runs once in the session, none of it in the shell the
// attach was started from; keys that arrive together go in few inputs; a keeper killed under the
// attach is told as the session's end.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "session/tests/support/cli_run.h"
#include "session/tests/support/keeper_harness.h"
#include "session/tests/support/pty_driver.h"

namespace qel::session::testing {
namespace {

std::vector<std::string> attach_args(const Keeper& keeper) {
  return {"--state-dir", keeper.state_dir(), "attach", keeper.id()};
}

KeeperSpec interactive_bash() {
  KeeperSpec spec({"/bin/bash", "--norc", "--noprofile", "-i"});
  spec.environment["PS1"] = "ready$ ";
  return spec;
}

// 600 lines of 97 bytes, each adding one line to a file named by the shell's process id and the
// line's number.
std::string six_hundred_lines(const std::string& ran) {
  std::string paste;
  for (int number = 1; number <= 600; ++number) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d", number);
    std::string line = "echo x >> " + ran + "/$$-" + name + " #";
    line.resize(96, '.');
    paste += line + "\r";
  }
  return paste;
}

// The session's shell runs a command line that does not read its terminal until the test lets
// it, and then for 4 s more; meanwhile 58 KB of lines are pasted, far more than the terminal
// holds. Every line runs once in the session, and nothing is left for the shell that started the
// attach.
TEST(AttachPaste, APasteIntoAProgramThatDoesNotReadRunsOnceInTheSessionAndNowhereElse) {
  TempDir dir;
  TempDir work;
  const std::string ran = work.path() + "/ran";
  std::filesystem::create_directory(ran);
  const std::string go = work.path() + "/go";
  Keeper keeper(dir.path(), interactive_bash());
  PtyDriver terminal(attach_args(keeper));
  ASSERT_TRUE(terminal.wait_for("ready$ ")) << terminal.shown() << terminal.err();

  terminal.type("while [ ! -e " + go + " ]; do sleep 0.05; done; sleep 4\r");
  ASSERT_TRUE(terminal.wait_for("sleep 4\r\n")) << terminal.shown() << terminal.err();
  const std::string paste = six_hundred_lines(ran);
  ASSERT_EQ(paste.size(), 58'200u);
  terminal.type(paste);
  // Once the attach has taken the whole paste from its terminal (or has ended), the program
  // still does not read for a while.
  while (terminal.unread_input() > 0 && !terminal.wait_exit(10ms)) {
  }
  { std::ofstream(go).put('\n'); }

  const auto files = [&] {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(ran), {}));
  };
  const auto give_up = std::chrono::steady_clock::now() + 180s;
  while (files() < 600 && !terminal.wait_exit(20ms) && std::chrono::steady_clock::now() < give_up) {
  }
  ASSERT_FALSE(terminal.wait_exit(0ms)) << terminal.err();
  ASSERT_EQ(files(), 600);

  // Every line ran once, in the session's shell.
  auto status = as<protocol::response::Status>(keeper.call(protocol::op::Status{}));
  ASSERT_TRUE(status && status->pid);
  std::map<std::string, int> lines;
  for (const auto& entry : std::filesystem::directory_iterator(ran)) {
    const std::string name = entry.path().filename();
    EXPECT_EQ(name.substr(0, name.find('-')), std::to_string(*status->pid)) << name;
    EXPECT_EQ(read_file(entry.path()), "x\n") << name;
  }

  terminal.type("\x1d");
  EXPECT_EQ(terminal.wait_exit(), 0) << terminal.err();
  EXPECT_EQ(terminal.err(), "");
  EXPECT_EQ(terminal.left_unread(), "");
}

}  // namespace
}  // namespace qel::session::testing
