// A session whose program prints what hostile output looks like: the inputs that once made the
// terminal library read outside its buffers, then 10 MB of random bytes, then a line of text.
// The keeper must go on answering, keep every byte, and show the last line on its screen; its
// log must hold no sanitizer report (the harness checks that when the keeper ends).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "session/tests/support/keeper_harness.h"

namespace qel::session {
namespace {

using namespace testing;
namespace op = protocol::op;
namespace response = protocol::response;

constexpr std::size_t kRandomBytes = 10 * 1024 * 1024;
constexpr std::size_t kPartBytes = 512 * 1024;
const std::string kLastLine = "LAST LINE AFTER THE NOISE";

std::string random_bytes(std::size_t count) {
  std::ifstream source("/dev/urandom", std::ios::binary);
  std::string bytes(count, '\0');
  source.read(bytes.data(), static_cast<std::streamsize>(count));
  return bytes;
}

void write_part(const std::string& dir, std::size_t index, const std::string& bytes) {
  char name[16];
  std::snprintf(name, sizeof name, "/part%03zu", index);
  std::ofstream(dir + name, std::ios::binary) << bytes;
}

TEST(HostileOutput, KeeperAnswersKeepsEveryByteAndShowsTheLastLine) {
  TempDir files;
  std::vector<std::string> parts;
  parts.emplace_back(std::string("\x1b\x5d\x1b\x00\x5c", 5));
  parts.emplace_back(
      std::string("\x00\x1b\x5d\x1b\x01\x00\x00\x00\x00\x00\x00\x00\x5c\x30\x01\x74"
                  "\x5b\x1b\x5d\x30\x3b\x5b\x36\xcc\xcc\x81\xcc\x81\xcc\x81\x30\xcc"
                  "\x81\x73\x18\x3b\x74\x3b\x74\x11\x4b",
                  41));
  std::string noise = random_bytes(kRandomBytes);
  for (std::size_t at = 0; at < noise.size(); at += kPartBytes) {
    parts.push_back(noise.substr(at, kPartBytes));
  }
  // Whatever the noise left open (a string, a sequence, another character set, the alternate
  // screen), the program ends it, resets the terminal and prints its line.
  parts.push_back(
      "\x18\x1b\\\x1b"
      "c" +
      kLastLine + "\r\n");
  std::string expected;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    write_part(files.path(), i, parts[i]);
    expected += parts[i];
  }

  // Raw mode keeps the bytes as they are; the program waits for a line between parts, so the
  // reader below never falls a whole history behind.
  TempDir state;
  Keeper keeper(state.path(), KeeperSpec({"/bin/sh", "-c",
                                          "stty raw -echo; for part in " + files.path() +
                                              "/part*; do cat \"$part\"; read line; done; "
                                              "exec sleep 600"}));
  auto lease = as<response::Lease>(keeper.call(op::Acquire{false}));
  ASSERT_TRUE(lease);

  std::string received;
  std::uint64_t cursor = 0;
  std::size_t wanted = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    wanted += parts[i].size();
    auto give_up = std::chrono::steady_clock::now() + 20s;
    while (received.size() < wanted && std::chrono::steady_clock::now() < give_up) {
      auto frame = as<response::Frame>(keeper.call(op::ReadFrame{cursor}));
      ASSERT_TRUE(frame);
      ASSERT_FALSE(frame->gap) << "at " << cursor;
      ASSERT_EQ(frame->start, cursor);
      received.append(frame->data.begin(), frame->data.end());
      cursor = frame->next;
      if (frame->data.empty()) std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(received.size(), wanted) << "part " << i;
    auto ack = as<response::Ack>(keeper.call(op::Input{lease->generation, i + 1, {'\n'}}));
    ASSERT_TRUE(ack);
  }
  EXPECT_TRUE(received == expected) << "the output read back differs from what was printed";

  auto status = as<response::Status>(keeper.call(op::Status{}));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
  auto screen = as<response::Screen>(keeper.call(op::Screen{}));
  ASSERT_TRUE(screen);
  EXPECT_NE(std::find(screen->lines.begin(), screen->lines.end(), kLastLine), screen->lines.end())
      << "the screen does not show the last line";
}

}  // namespace
}  // namespace qel::session
