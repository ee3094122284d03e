// When a connection whose place was taken may end: once nothing of a reply is on its way, or once
// its reader has acknowledged nothing for a while, and never later than a reply may take.
#include <gtest/gtest.h>

#include <vector>

#include "desktop/http/taken_connection.h"

namespace qel::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = ReplyDelivery::Clock;

TEST(ReplyDelivery, ATakenConnectionEndsOnceNoReplyThatIsReadIsCut) {
  struct Look {
    std::chrono::milliseconds at;  // after the taking
    bool replying;
    std::uint64_t unacknowledged;
    std::uint64_t acknowledged;
    bool ends;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  const std::vector<Case> cases = {
      {"waiting for a request with every reply delivered: at once", {{0ms, false, 0, 900, true}}},
      {"a reply being written to a reader that reads: once it is out and acknowledged",
       {{0ms, true, 0, 0, false},
        {4'000ms, true, 70'000, 100'000, false},
        {8'000ms, true, 70'000, 200'000, false},
        {12'000ms, false, 30'000, 300'000, false},
        {12'100ms, false, 0, 330'000, true}}},
      {"between two writes, with nothing unacknowledged, the reply is not out",
       {{0ms, true, 0, 5'000, false}, {100ms, true, 0, 5'000, false}}},
      {"a reader that never reads: once it has acknowledged nothing for a while",
       {{0ms, true, 2'500'000, 0, false},
        {REPLY_STALL - 100ms, true, 2'500'000, 0, false},
        {REPLY_STALL, true, 2'500'000, 0, true}}},
      {"what it acknowledged before the taking counts for nothing after it",
       {{0ms, false, 4'000, 60'000, false}, {REPLY_STALL, false, 4'000, 60'000, true}}},
      {"a reader that stops reading: a while after the last it acknowledged",
       {{0ms, true, 90'000, 0, false},
        {3'000ms, true, 90'000, 40'000, false},
        {3'000ms + REPLY_STALL - 100ms, true, 90'000, 40'000, false},
        {3'000ms + REPLY_STALL, true, 90'000, 40'000, true}}},
      {"a reader that trickles: no later than a reply may take",
       {{0ms, true, 90'000, 0, false},
        {REPLY_WRITE_LIMIT - 1'000ms, true, 90'000, 1'000, false},
        {REPLY_WRITE_LIMIT, true, 90'000, 2'000, true}}},
  };
  const Clock::time_point taken = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyDelivery delivery(taken);
    for (const Look& look : c.looks) {
      SCOPED_TRACE(look.at.count());
      EXPECT_EQ(delivery.may_end(
                    taken + look.at, look.replying,
                    {.unacknowledged = look.unacknowledged, .acknowledged = look.acknowledged}),
                look.ends);
    }
  }
}

}  // namespace
}  // namespace qel::desktop
