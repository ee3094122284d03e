// Pastes through `attach` on a real pseudo-terminal into real keepers: a paste that a program does
// not read for a long while waits and then runs once in the session, none of it in the shell the
// attach was started from; keys that arrive together go in few inputs; a keeper killed under the
// attach is told as the session's end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "protocol/frame.h"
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

// A keeper killed under the attach leaves its socket file behind: the attach tells the session's
// end, not the connection's failure.
TEST(AttachPaste, AKeeperKilledUnderTheAttachIsTheSessionsEnd) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/sh", "-c", "echo ready; exec cat"}));
  PtyDriver terminal(attach_args(keeper));
  ASSERT_TRUE(terminal.wait_for("ready")) << terminal.err();
  ::kill(keeper.pid(), SIGKILL);
  EXPECT_EQ(terminal.wait_exit(), 1);
  EXPECT_EQ(terminal.err(), "Error: session " + keeper.id() + " has ended\n");
  EXPECT_NE(terminal.mode().c_lflag & ICANON, 0u);
}

// A stand-in keeper on a session's socket: it grants the lease, has no output, and keeps the
// bytes of every input it takes, one entry per input.
class RecordingKeeper {
 public:
  RecordingKeeper(const std::string& dir, const std::string& id)
      : path_(dir + "/" + id + ".sock"), listener_(listen_unix(path_).value()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingKeeper() {
    stopping_ = true;
    (void)connect_unix(path_, 1s);  // wakes the accept
    thread_.join();
  }
  std::vector<std::string> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

 private:
  void serve() {
    while (!stopping_) {
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid() || stopping_) continue;
      auto request = protocol::read_message<protocol::Request>(connection.get(), deadline_in(3s));
      if (!request) continue;
      protocol::Response answer = protocol::response::Ack{false};
      if (std::holds_alternative<protocol::op::Acquire>(request->operation)) {
        answer = protocol::response::Lease{1};
      } else if (auto* read = std::get_if<protocol::op::Read>(&request->operation)) {
        answer = protocol::response::Output{read->after, read->after, false, {}, false};
      } else if (auto* input = std::get_if<protocol::op::Input>(&request->operation)) {
        std::lock_guard lock(mutex_);
        inputs_.emplace_back(input->data.begin(), input->data.end());
      }
      (void)protocol::write_message(connection.get(), answer, deadline_in(3s));
    }
  }

  std::string path_;
  Fd listener_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> inputs_;
  std::thread thread_;
};

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& part : parts) all += part;
  return all;
}

// Keys pasted without bracketed paste (the terminal sends them as plain keys) arrive together and
// go in few inputs of at most 16,384 bytes, in order; a key that may signal the program starts an
// input of its own.
TEST(AttachPaste, KeysThatArriveTogetherGoInFewInputs) {
  struct Case {
    const char* name;
    std::string keys;
    std::size_t most_inputs;
  };
  std::string lines;
  for (int line = 0; line < 1000; ++line) lines += "line " + std::to_string(line) + " of text\r";
  const Case cases[] = {
      {"a few hundred keys", std::string(300, 'k'), 2},
      {"more than one input holds", lines, lines.size() / 16'384 + 3},
      {"signalling keys among them",
       "abc\x03"
       "def\x1c"
       "ghi\x1a"
       "jkl",
       6},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    TempDir dir;
    const std::string id = random_id();
    RecordingKeeper keeper(dir.path(), id);
    PtyDriver terminal({"--state-dir", dir.path(), "attach", id});
    // The attach has put its terminal in raw mode once it has the lease.
    while ((terminal.mode().c_lflag & ICANON) != 0 && !terminal.wait_exit(10ms)) {
    }
    terminal.type(each.keys);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (joined(keeper.inputs()).size() < each.keys.size() && !terminal.wait_exit(10ms) &&
           std::chrono::steady_clock::now() < give_up) {
    }
    terminal.type("\x1d");
    EXPECT_EQ(terminal.wait_exit(), 0) << terminal.err();

    const auto inputs = keeper.inputs();
    EXPECT_EQ(joined(inputs), each.keys);
    EXPECT_LE(inputs.size(), each.most_inputs);
    for (const auto& input : inputs) {
      EXPECT_LE(input.size(), 16'384u);
      EXPECT_EQ(input.find_first_of("\x03\x1c\x1a", 1), std::string::npos) << input;
    }
  }
}

}  // namespace
}  // namespace qel::session::testing
