// Keys that make the terminal signal its program (interrupt, quit, suspend), written by real
// keepers among other keys in one input or send: each goes once the program has read what came
// before it, and what follows it once the program has taken the signal; a program that has read
// none of the input in time gets none of it, and one that has read part of it, or has input
// from before still unread, gets the key as typed. A program that turns signals off and reads
// the keys itself gets them as a person types them, not in one piece.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "session/dispatch.h"
#include "session/tests/support/keeper_harness.h"

namespace qel::session {
namespace {

using namespace testing;
namespace op = protocol::op;
namespace response = protocol::response;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

KeeperSpec interactive_bash(const std::string& settings) {
  KeeperSpec spec({"/bin/sh", "-c", settings + "exec /bin/bash --norc --noprofile -i"});
  spec.environment["PS1"] = "ready$ ";
  return spec;
}

struct Typed {
  const char* name;
  const char* settings;  // the terminal's, before the shell starts
  char interrupt;
  bool send;
};

class SignalKeys : public ::testing::TestWithParam<Typed> {};

TEST_P(SignalKeys, ALineBeforeAnInterruptAndTheLineAfterItRunWhole) {
  const Typed typed = GetParam();
  TempDir dir;
  Keeper keeper(dir.path(), interactive_bash(typed.settings));
  keeper.read_until("ready$ ");
  // Each line prints its word with a number that only the shell works out.
  const std::string first = "first" + random_id().substr(0, 8);
  const std::string second = "second" + random_id().substr(0, 8);
  const std::string keys =
      "echo " + first + "_$((6*7))\r" + typed.interrupt + "echo " + second + "_$((6*7))\r";
  const std::vector<std::uint8_t> data(keys.begin(), keys.end());
  if (typed.send) {
    EXPECT_EQ(keeper.call(op::Send{"view-0001", "keys", true, data}),
              protocol::Response{response::Ack{false}});
  } else {
    auto lease = as<response::Lease>(keeper.call(op::Acquire{false}));
    ASSERT_TRUE(lease);
    EXPECT_EQ(keeper.call(op::Input{lease->generation, 1, data}),
              protocol::Response{response::Ack{false}});
  }
  // Each line ran whole, once: its command line and its output.
  const std::string shown = keeper.read_until(second + "_42\r\n");
  for (const auto& word : {first, second}) {
    EXPECT_EQ(count(shown, "echo " + word + "_$((6*7))\r\n"), 1u) << shown;
    EXPECT_EQ(count(shown, word + "_42\r\n"), 1u) << shown;
  }
  EXPECT_EQ(shown.find("not found"), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(Keys, SignalKeys,
                         ::testing::Values(Typed{"InputWithCtrlC", "", '\x03', false},
                                           Typed{"SendWithCtrlC", "", '\x03', true},
                                           Typed{"InputWithTheTerminalsOwnInterrupt",
                                                 "stty intr ^G; ", '\x07', false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads one line once the sleep that does not read has been interrupted.
const char* const kReadsOnceInterrupted =
    "trap 'echo interrupted' INT; echo ready; sleep 600; read line; echo \"got [$line]\"; "
    "sleep 600";

TEST(SignalKeys, AProgramThatDoesNotReadBeforeAnInterruptGetsNoneOfTheInput) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/sh", "-c", kReadsOnceInterrupted}));
  keeper.read_until("ready\r\n");
  auto lease = as<response::Lease>(keeper.call(op::Acquire{false}));
  ASSERT_TRUE(lease);
  const std::string keys = "early\r\x03late\r";
  EXPECT_EQ(error_text(keeper.call(op::Input{lease->generation, 1,
                                             std::vector<std::uint8_t>(keys.begin(), keys.end())})),
            kWriterBusy);
  // The lease goes on with the same number; an interrupt alone goes at once, and what was
  // written of the refused input is gone.
  EXPECT_EQ(keeper.call(op::Input{lease->generation, 1, {0x03}}),
            protocol::Response{response::Ack{false}});
  keeper.read_until("interrupted\r\n");
  const std::string line = "next\r";
  EXPECT_EQ(keeper.call(op::Input{lease->generation, 2,
                                  std::vector<std::uint8_t>(line.begin(), line.end())}),
            protocol::Response{response::Ack{false}});
  const std::string shown = keeper.read_until("]\r\n");
  EXPECT_NE(shown.find("got [next]"), std::string::npos) << shown;
}

// A paste the program does not read fills the terminal and then waits in the keeper, and later
// inputs are refused as not accepted: an interrupt typed on its own still goes at once, stops
// the program, and discards the paste's unread lines with the terminal's, as it would have once
// its turn came.
TEST(SignalKeys, AnInterruptAloneStopsAProgramThatDoesNotReadAPasteAndDiscardsIt) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/sh", "-c", kReadsOnceInterrupted}));
  keeper.read_until("ready\r\n");
  auto lease = as<response::Lease>(keeper.call(op::Acquire{false}));
  ASSERT_TRUE(lease);
  std::string line(99, 'p');
  line += '\r';
  std::string paste;
  while (paste.size() + line.size() <= protocol::INPUT_LIMIT) paste += line;
  std::uint64_t sequence = 0;
  bool refused = false;
  for (int tries = 0; tries < 64 && !refused; ++tries) {
    auto answer = keeper.call(op::Input{lease->generation, sequence + 1,
                                        std::vector<std::uint8_t>(paste.begin(), paste.end())});
    if (std::holds_alternative<response::Ack>(answer)) {
      ++sequence;
    } else {
      EXPECT_EQ(error_text(answer), kWriterBusy);
      refused = true;
    }
  }
  ASSERT_TRUE(refused);

  EXPECT_EQ(keeper.call(op::Input{lease->generation, ++sequence, {0x03}}),
            protocol::Response{response::Ack{false}});
  keeper.read_until("interrupted\r\n");
  const std::string next = "next\r";
  EXPECT_EQ(keeper.call(op::Input{lease->generation, ++sequence,
                                  std::vector<std::uint8_t>(next.begin(), next.end())}),
            protocol::Response{response::Ack{false}});
  const std::string shown = keeper.read_until("]\r\n");
  EXPECT_NE(shown.find("got [next]"), std::string::npos) << shown.substr(shown.size() - 200);
}

std::vector<std::uint8_t> bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Interactive bash under a lease: the keeper, and the lease's numbers one after another.
struct LeasedBash {
  TempDir dir;
  Keeper keeper{dir.path(), interactive_bash("")};
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;

  LeasedBash() {
    keeper.read_until("ready$ ");
    auto lease = as<response::Lease>(keeper.call(op::Acquire{false}));
    if (lease) generation = lease->generation;
  }
  protocol::Response type(const std::string& keys) {
    return keeper.call(op::Input{generation, ++sequence, bytes(keys)});
  }
  // The shell runs a line typed now: it is ready again, whatever it ran before.
  void runs_the_next_line() {
    const std::string word = "after" + random_id().substr(0, 8);
    EXPECT_EQ(type("echo " + word + "_$((6*7))\r"), protocol::Response{response::Ack{false}});
    keeper.read_until(word + "_42\r\n", 30s);
  }
};

// An input whose first line the shell has read and runs (a sleep that does not read) before its
// interrupt is due: the interrupt goes as typed and stops the sleep, and the input is taken.
TEST(SignalKeys, AnInterruptAfterALineTheProgramReadGoesAsTypedAndStopsWhatRuns) {
  LeasedBash bash;
  const std::string marker = "ran" + random_id().substr(0, 8);
  EXPECT_EQ(bash.type("sleep 600; echo one_$((6*7))\recho " + marker + "_$((6*7))\r\x03"),
            protocol::Response{response::Ack{false}});
  bash.runs_the_next_line();
  EXPECT_EQ(bash.keeper.read_until("").find(marker + "_42"), std::string::npos);
}

// Input acknowledged earlier and not read yet (the program sleeps): an input with an interrupt
// after it is not refused, which would discard the earlier one, but goes as typed and stops the
// sleep, as the person's key would.
TEST(SignalKeys, AnInterruptBehindAcknowledgedUnreadInputGoesAsTypedAndStopsWhatRuns) {
  LeasedBash bash;
  EXPECT_EQ(bash.type("sleep 600\r"), protocol::Response{response::Ack{false}});
  EXPECT_EQ(bash.type("echo first_$((6*7))\r"), protocol::Response{response::Ack{false}});
  EXPECT_EQ(bash.type("echo x\r\x03"), protocol::Response{response::Ack{false}});
  bash.runs_the_next_line();
}

// vim turns signals off and takes Ctrl+C as a key, dropping what it has not handled yet of its
// input: keys typed ahead reach it as typed, and it saves what was typed before Ctrl+C.
TEST(SignalKeys, AProgramWithSignalsOffReadsKeysTypedAheadAsTyped) {
  TempDir dir;
  const std::string file = dir.path() + "/typed.txt";
  KeeperSpec spec({"/usr/bin/vim", "-u", "NONE", "-i", "NONE", "-N", "-n", file});
  spec.environment["TERM"] = "xterm";
  Keeper keeper(dir.path(), spec);
  keeper.read_until("typed.txt");  // its screen, drawn once it reads keys itself
  auto lease = as<response::Lease>(keeper.call(op::Acquire{false}));
  ASSERT_TRUE(lease);
  EXPECT_EQ(keeper.call(op::Input{lease->generation, 1, bytes("ighi\x1b\x03:wq\r")}),
            protocol::Response{response::Ack{false}});
  const auto saved = [&] {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  for (int tries = 0; tries < 600 && saved().empty(); ++tries) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(saved(), "ghi\n") << keeper.read_until("");
}

}  // namespace
}  // namespace qel::session
