// Output subscriptions of a real keeper: output frames, heartbeats (also while resizes keep
// waking the stream), the final exited frame, and a cursor beyond the output.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "session/tests/support/keeper_harness.h"
#include "session/tests/support/raw_client.h"

namespace qel::session {
namespace {

using namespace testing;
namespace op = protocol::op;
namespace response = protocol::response;

// The assignment replaces the spec's whole environment. The heartbeat interval is passed as text
// in milliseconds, as the keeper reads it from there.
KeeperSpec shell(std::string script, std::string heartbeat_ms) {
  KeeperSpec spec({"/bin/sh", "-c", std::move(script)});
  spec.environment = {{"QEL_TERMINAL_HEARTBEAT_MS", std::move(heartbeat_ms)}};
  return spec;
}

// Every frame of a stream until it ends (or the time runs out).
std::vector<response::Frame> frames_until_end(int fd, std::chrono::milliseconds timeout) {
  std::vector<response::Frame> frames;
  auto give_up = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked only between frames, and one read may wait up to 60 seconds itself, so
  // the total can exceed the timeout.
  while (std::chrono::steady_clock::now() < give_up) {
    auto answer = read_response(fd, 60s);
    if (!answer) break;
    auto frame = as<response::Frame>(*answer);
    // An answer of another kind ends the collection and is dropped, so callers see only the frames
    // before it.
    if (!frame) break;
    frames.push_back(*frame);
  }
  return frames;
}

TEST(Subscribe, StreamsOutputWithHeartbeatsAndEndsWithOneExitedFrame) {
  TempDir dir;
  // The one-second pause is ten times the heartbeat interval, which leaves room for beats between
  // the two words.
  Keeper keeper(dir.path(), shell("echo ready; sleep 1; echo bye", "100"));
  Fd stream = subscribe_from(keeper.socket(), 0);
  ASSERT_TRUE(stream.valid());
  auto frames = frames_until_end(stream.get(), 60s);
  ASSERT_GE(frames.size(), 3u);

  std::string output;
  std::uint64_t cursor = 0;
  int heartbeats = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& frame = frames[i];
    // Frames must join without gap or overlap. "ready\r\n" moves the cursor from 0 to 7 and
    // "bye\r\n" to 12, however they are split; a heartbeat starts and ends at the same place.
    EXPECT_EQ(frame.start, cursor) << i;
    EXPECT_EQ(frame.next, frame.start + frame.data.size());
    EXPECT_EQ(frame.exited, i + 1 == frames.size()) << "only the last frame says exited";
    if (frame.data.empty() && !frame.exited) ++heartbeats;
    output.append(frame.data.begin(), frame.data.end());
    cursor = frame.next;
  }
  EXPECT_TRUE(frames.back().data.empty());
  // The script writes bare newlines; the terminal turns each into "\r\n".
  EXPECT_EQ(output, "ready\r\nbye\r\n");
  EXPECT_GE(heartbeats, 1);
  EXPECT_FALSE(read_response(stream.get(), 1s)) << "nothing after the exited frame";

  // A finished session at its end: the exited frame at once; ahead of it: the history's error.
  Fd late = subscribe_from(keeper.socket(), cursor);
  auto last = frames_until_end(late.get(), 60s);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0].exited);
  Fd ahead = subscribe_from(keeper.socket(), cursor + 1);
  auto refused = read_response(ahead.get(), 60s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_text(*refused), "cursor is ahead of session output");
  EXPECT_FALSE(read_response(ahead.get(), 1s));
}

TEST(Subscribe, FramesNeverSpanAResize) {
  TempDir dir;
  // Raw mode without echo makes cat's copy the only output, byte for byte, and "R" shows that stty
  // is done. The long heartbeat keeps empty frames from taking the place of the two read below.
  Keeper keeper(dir.path(), shell("stty raw -echo; printf R; exec cat", "60000"));
  keeper.read_until("R");
  auto lease = as<response::Lease>(keeper.call(op::Acquire{false}));
  ASSERT_TRUE(lease);
  std::string first(100, 'a');
  std::string second(50, 'b');
  ASSERT_TRUE(as<response::Ack>(keeper.call(op::Input{lease->generation, 1, bytes_of(first)})));
  // Waits until cat has written the first part back, or some of it could come out after the resize
  // and count as the new size.
  keeper.read_until("R" + first);
  ASSERT_TRUE(as<response::Ack>(keeper.call(op::Resize{lease->generation, 100, 30})));
  ASSERT_TRUE(as<response::Ack>(keeper.call(op::Input{lease->generation, 2, bytes_of(second)})));
  keeper.read_until("R" + first + second);

  // Starts behind the "R". All 150 bytes are already in the history, so only the resize gives a
  // reason to split them at 100.
  Fd stream = subscribe_from(keeper.socket(), 1);
  auto one = read_response(stream.get(), 60s);
  auto two = read_response(stream.get(), 60s);
  ASSERT_TRUE(one && two);
  auto old_size = as<response::Frame>(*one);
  auto new_size = as<response::Frame>(*two);
  ASSERT_TRUE(old_size && new_size);
  EXPECT_EQ(std::string(old_size->data.begin(), old_size->data.end()), first);
  EXPECT_EQ(old_size->cols, 80);
  EXPECT_EQ(std::string(new_size->data.begin(), new_size->data.end()), second);
  EXPECT_EQ(new_size->cols, 100);
  EXPECT_EQ(new_size->geometry_epoch, old_size->geometry_epoch + 1);
}

// With a resize every 50 ms and a heartbeat due after 400, the stream is woken about eight times
// per interval. A wait that began anew at each wake would never run out.
TEST(Subscribe, HeartbeatsKeepComingWhileResizesWakeTheStream) {
  TempDir dir;
  Keeper keeper(dir.path(), shell("exec sleep 600", "400"));
  // The program prints nothing, so from this cursor on a frame can only be a heartbeat.
  auto end = as<response::Output>(keeper.call(op::Read{0}));
  ASSERT_TRUE(end);
  Fd stream = subscribe_from(keeper.socket(), end->next);

  std::atomic<bool> done{false};
  std::thread resizer([&] {
    // Alternates between 40 and 41 columns so that each request really changes the size.
    for (std::uint16_t cols = 40; !done; cols = cols == 40 ? 41 : 40) {
      (void)keeper.call(op::ResizeAs{"view-resizer", cols, 20});
      std::this_thread::sleep_for(50ms);
    }
  });
  // Resizes alone send nothing; the heartbeat comes on time regardless.
  auto beat = read_response(stream.get(), 60s);
  // Stops and joins before the assertions: a failed one returns from the test, and destroying a
  // joinable thread would end the process.
  done = true;
  resizer.join();
  ASSERT_TRUE(beat) << "no heartbeat while resizes kept waking the subscription";
  auto frame = as<response::Frame>(*beat);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->data.empty());
  EXPECT_FALSE(frame->exited);
  EXPECT_EQ(frame->start, end->next);
}

}  // namespace
}  // namespace qel::session
