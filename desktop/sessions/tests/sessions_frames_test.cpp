// read_frames over a stand-in keeper made of a real output history: the reply's text, where a
// batch ends, and a reader that fell more than the history behind catching up.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <string>

#include "desktop/text/file_drop_base64.h"
#include "desktop/sessions/frames_reply.h"
#include "desktop/sessions/session_routes.h"

namespace qel::desktop {
namespace {

using nlohmann::json;
namespace response = protocol::response;

const std::string kIncarnation = "0123456789abcdef0123456789abcdef";

// A keeper's read_frame over a history of the newest 1 MiB of output; `per_round_trip` bytes
// of new output arrive with each round trip.
struct StandIn {
  static constexpr std::size_t kCapacity = 1024 * 1024;
  std::string kept;  // the newest output, at most kCapacity bytes
  std::uint64_t end = 0;
  std::size_t per_round_trip = 0;
  bool exited = false;

  std::uint64_t oldest() const { return end - kept.size(); }

  void print(std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) kept.push_back(static_cast<char>('a' + (end + i) % 26));
    end += bytes;
    if (kept.size() > kCapacity) kept.erase(0, kept.size() - kCapacity);
  }

  FrameSource source() {
    return [this](std::uint64_t after) -> Result<protocol::Response> {
      print(per_round_trip);
      if (after > end) return protocol::Response{response::Error{"cursor is ahead of session output"}};
      std::uint64_t start = std::max(after, oldest());
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(16'384, end - start));
      auto first = kept.begin() + static_cast<std::ptrdiff_t>(start - oldest());
      protocol::Bytes data(first, first + static_cast<std::ptrdiff_t>(n));
      return protocol::Response{response::Frame{start, start + n, after < oldest(), std::move(data),
                                                exited, 80, 24, 0, kIncarnation}};
    };
  }
};

TEST(ReadFrames, WritesEachFrameWithBase64AndItsKeysInOrder) {
  FramesReply reply;
  reply.frames.push_back(response::Frame{5, 8, true, {0xff, 'a', '"'}, false, 100, 30, 2, kIncarnation});
  reply.frames.push_back(response::Frame{8, 8, false, {}, true, 100, 30, 2, kIncarnation});
  EXPECT_EQ(reply.body(),
            R"({"frames":[{"cols":100,"data_b64":"/2Ei","exited":false,"gap":true,)"
            R"("geometry_epoch":2,"incarnation":")" + kIncarnation +
                R"(","next":8,"rows":30,"start":5,"type":"frame"},)"
                R"({"cols":100,"data_b64":"","exited":true,"gap":false,"geometry_epoch":2,)"
                R"("incarnation":")" + kIncarnation +
                R"(","next":8,"rows":30,"start":8,"type":"frame"}],"type":"frames"})");
  EXPECT_FALSE(reply.nothing_new());

  FramesReply up_to_date;
  up_to_date.frames.push_back(response::Frame{8, 8, false, {}, false, 80, 24, 0, kIncarnation});
  EXPECT_TRUE(up_to_date.nothing_new());

  // The keeper's other answers pass as generic values: keys in ascending order.
  FramesReply refused;
  refused.instead = response::Error{"cursor is ahead of session output"};
  EXPECT_EQ(refused.body(), R"({"message":"cursor is ahead of session output","type":"error"})");
}

TEST(ReadFrames, EndsABatchAtTheEndOfOutputTheSessionsEndOrTheBudget) {
  StandIn keeper;
  keeper.print(100'000);
  auto all = read_frames(keeper.source(), 0, std::nullopt);
  ASSERT_TRUE(all);
  // 100,000 bytes in frames of 16,384, then the empty frame at the end.
  ASSERT_EQ(all->frames.size(), 8u);
  EXPECT_EQ(all->frames.back().start, 100'000u);
  EXPECT_TRUE(all->frames.back().data.empty());

  auto budgeted = read_frames(keeper.source(), 0, 1);  // clamped to 16,384
  ASSERT_TRUE(budgeted);
  EXPECT_EQ(budgeted->frames.size(), 1u);

  keeper.exited = true;
  auto ended = read_frames(keeper.source(), 0, std::nullopt);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->frames.size(), 1u);

  auto ahead = read_frames(keeper.source(), 1'000'000, std::nullopt);
  ASSERT_TRUE(ahead && ahead->instead);
}

// Output runs on faster than one frame per HTTP request, but slower than one frame per keeper
// round trip: a reader more than the history behind catches up within the first reply,
// instead of receiving one frame with a gap per request for ever.
TEST(ReadFrames, AReaderMoreThanTheHistoryBehindCatchesUpInOneReply) {
  StandIn keeper;
  keeper.print(3 * 1024 * 1024);
  keeper.per_round_trip = 4'096;
  std::uint64_t cursor = 0;
  int gaps = 0;
  bool caught_up = false;
  for (int request = 0; request < 2 && !caught_up; ++request) {
    auto reply = read_frames(keeper.source(), cursor, 2 * 1024 * 1024);
    ASSERT_TRUE(reply);
    for (const auto& frame : reply->frames) {
      if (frame.gap) ++gaps;
      cursor = frame.next;
    }
    caught_up = reply->frames.back().data.empty() || cursor == keeper.end;
    keeper.print(64 * 1024);  // between two requests, more than a frame
  }
  EXPECT_TRUE(caught_up);
  EXPECT_EQ(gaps, 1);
}

}  // namespace
}  // namespace qel::desktop
