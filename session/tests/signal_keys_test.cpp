// Keys that make the terminal signal its program (interrupt, quit, suspend), written by real
// keepers among other keys in one input or send: each goes once the program has read what came
// before it, and what follows it once the program has taken the signal; a program that does not
// read in time gets none of the input.
#include <gtest/gtest.h>

#include <string>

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

TEST(SignalKeys, AProgramThatDoesNotReadBeforeAnInterruptGetsNoneOfTheInput) {
  TempDir dir;
  // Reads one line once the sleep that does not read has been interrupted.
  Keeper keeper(dir.path(), KeeperSpec({"/bin/sh", "-c",
                                        "trap 'echo interrupted' INT; echo ready; sleep 600; "
                                        "read line; echo \"got [$line]\"; sleep 600"}));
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

}  // namespace
}  // namespace qel::session
