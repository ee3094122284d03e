/*
 * Checks the input lease: who holds it, which numbered inputs are admitted, and how a ticket
 * passes it on. Most tests acquire a lease and carry the generation it returns into the later
 * calls, because that number is what separates the current holder from earlier ones. run drives
 * tables of inputs through prepare and written, and the handoff tests pair offer_handoff with
 * accept_handoff. Times are plain arguments, so expiry is tested without waiting, and the last
 * test feeds fixed bytes to the ticket formatter.
 */
#include "core/controller.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/ticket.h"

namespace qel::core {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Both have the length and alphabet of a real ticket, 64 lower-case hex digits, so a refusal comes
// from the content and not the shape.
const std::string kTicket(64, 'a');
const std::string kOtherTicket(64, 'b');

TEST(ControllerLease, TakeoverMakesEarlierGenerationsStale) {
  Controller c;
  // Before the first acquire no generation is valid, not even 0.
  EXPECT_EQ(c.check(0).message(), kStaleGeneration);
  EXPECT_EQ(*c.acquire(false), 1u);
  EXPECT_EQ(c.acquire(false).message(), kAlreadyControlled);
  EXPECT_TRUE(c.check(1).ok()) << "a refused acquire changes nothing";
  EXPECT_EQ(*c.acquire(true), 2u);
  EXPECT_EQ(c.check(1).message(), kStaleGeneration);
  EXPECT_EQ(c.release(1).message(), kStaleGeneration);
  EXPECT_TRUE(c.check(2).ok()) << "a stale release keeps the lease";
  EXPECT_TRUE(c.release(2).ok());
  EXPECT_EQ(c.check(2).message(), kStaleGeneration) << "a released lease is stale too";
  EXPECT_EQ(c.release(2).message(), kStaleGeneration);
  // Numbering goes on after a release instead of reusing 2, so the former holder's number stays
  // stale.
  EXPECT_EQ(*c.acquire(false), 3u);
}

// One numbered input (or its write confirmation) and what the controller answers.
struct InputStep {
  std::uint64_t sequence;  // 0 with data "written" stands for the write confirmation
  std::string data;
  std::string expected;  // "admitted", "duplicate" or an error text
};

void run(Controller& c, std::uint64_t generation, const std::vector<InputStep>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    // Both parts of the test matter: sequence 0 with other data is a real input that prepare must
    // refuse, and one of the tables below contains it.
    if (step.sequence == 0 && step.data == "written") {
      c.written();
      continue;
    }
    auto result = c.prepare(generation, step.sequence, bytes(step.data));
    // A successful result holds a flag: true for a repeat that must not be written again, false
    // for an input the caller should now write.
    const std::string got = !result ? result.message() : (*result ? "duplicate" : "admitted");
    EXPECT_EQ(got, step.expected) << "step " << i << ": input " << step.sequence << " "
                                  << step.data;
  }
}

const InputStep kWritten{0, "written", ""};

TEST(ControllerInput, AdmitsNextSequenceOnceAndAcknowledgesRepeats) {
  Controller c;
  const auto generation = *c.acquire(false);
  // Input 1 stays pending until the first kWritten, so everything offered before that gets the
  // unknown outcome. Later a repeat counts as a duplicate only with the same data: 2 with "y" is
  // one, 2 with "z" is not. 4 is refused because 3 has not come yet.
  run(c, generation,
      {
          {1, "x", "admitted"},
          {2, "y", std::string(kInputOutcomeUnknown)},
          {1, "x", std::string(kInputOutcomeUnknown)},  // pending answers before duplicates
          kWritten,
          {2, "y", "admitted"},
          kWritten,
          {2, "y", "duplicate"},
          {1, "x", "duplicate"},
          {2, "z", std::string(kOutOfOrder)},
          {1, "", std::string(kOutOfOrder)},
          {4, "w", std::string(kOutOfOrder)},
          {0, "w", std::string(kOutOfOrder)},
          {3, "w", "admitted"},
      });
  // Input 3 was admitted but not confirmed; it counts as the last sequence already.
  EXPECT_EQ(c.last_sequence(), 3u);
  EXPECT_TRUE(c.pending());
  // Input 3 is still pending, so this answer also shows that the generation is checked before the
  // pending input.
  EXPECT_EQ(c.prepare(generation + 1, 4, bytes("v")).message(), kStaleGeneration);
}

TEST(ControllerInput, WindowForgetsBeyond64Inputs) {
  Controller c;
  const auto generation = *c.acquire(false);
  // The data is one or two digits each, far below the byte limit, so it is the entry count that
  // pushes input 1 out.
  for (std::uint64_t n = 1; n <= 65; ++n) {
    ASSERT_FALSE(*c.prepare(generation, n, bytes(std::to_string(n))));
    c.written();
  }
  // A repeat that has left the window is refused, not admitted a second time; input 2 is the
  // oldest still recognised.
  EXPECT_EQ(c.prepare(generation, 1, bytes("1")).message(), kOutOfOrder);
  EXPECT_TRUE(*c.prepare(generation, 2, bytes("2")));
  EXPECT_EQ(c.window_sequences().size(), Controller::kWindowEntries);
}

TEST(ControllerInput, WindowKeepsAtMost262144Bytes) {
  Controller c;
  const auto generation = *c.acquire(false);
  // Sixteen blocks of 16,384 bytes make exactly 262,144, so the seventeenth forces out the first
  // while the entry count is still well below 64.
  const std::vector<std::uint8_t> block(16'384, 'k');
  for (std::uint64_t n = 1; n <= 17; ++n) {
    ASSERT_FALSE(*c.prepare(generation, n, block));
    c.written();
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t n = 2; n <= 17; ++n) expected.push_back(n);
  EXPECT_EQ(c.window_sequences(), expected);
  EXPECT_EQ(c.window_bytes(), 262'144u);
  EXPECT_EQ(c.prepare(generation, 1, block).message(), kOutOfOrder);
}

TEST(ControllerInput, PendingLeaseRecoversOnlyByTakingControlAgain) {
  Controller c;
  const auto first = *c.acquire(false);
  ASSERT_FALSE(*c.prepare(first, 1, bytes("x")));  // the write never confirmed
  EXPECT_TRUE(c.release(first).ok()) << "release is allowed while pending";
  EXPECT_EQ(c.prepare(first, 2, bytes("y")).message(), kStaleGeneration);

  const auto second = *c.acquire(false);
  EXPECT_FALSE(c.pending());
  EXPECT_TRUE(c.window_sequences().empty());
  // A new lease counts from 1 again: 2 is out of order although the first lease had already used
  // 1. The admitted input stays pending for the takeover below.
  run(c, second, {{2, "y", std::string(kOutOfOrder)}, {1, "x", "admitted"}});
  EXPECT_EQ(*c.acquire(true), second + 1);
  EXPECT_FALSE(c.pending()) << "a takeover drops the previous holder's pending input";
}

TEST(ControllerInput, AWithdrawnInputIsForgottenAndItsSequenceComesAgain) {
  Controller c;
  const auto generation = *c.acquire(false);
  run(c, generation, {{1, "a", "admitted"}});
  c.written();
  ASSERT_FALSE(*c.prepare(generation, 2, bytes("b")));
  c.withdraw();  // nothing of it was written
  EXPECT_FALSE(c.pending());
  EXPECT_EQ(c.last_sequence(), 1u);
  EXPECT_EQ(c.window_sequences(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(c.window_bytes(), 1u);
  // After the withdrawal 2 is the next number again, so 3 is refused. 2 may now carry different
  // data, because the withdrawn content is no longer there to compare with.
  run(c, generation, {{3, "c", std::string(kOutOfOrder)}, {2, "other", "admitted"}});
}

struct ExpiryCase {
  std::uint64_t offered_at;
  std::uint64_t accepted_at;
  std::string expected;  // "lease" or an error text
};

class ControllerHandoffExpiry : public testing::TestWithParam<ExpiryCase> {};

TEST_P(ControllerHandoffExpiry, TicketLasts120Seconds) {
  const auto& param = GetParam();
  Controller c;
  const auto generation = *c.acquire(false);
  ASSERT_TRUE(c.offer_handoff(generation, kTicket, param.offered_at).ok());
  auto accepted = c.accept_handoff(kTicket, param.accepted_at);
  EXPECT_EQ(accepted ? "lease" : accepted.message(), param.expected);
  // Whatever happened, the ticket is gone now: redeemed, or cleared by the expired attempt.
  EXPECT_EQ(c.accept_handoff(kTicket, param.offered_at).message(), kHandoffUnavailable);
  // Only a successful handoff moves the generation on; an expired attempt leaves the giver's
  // number in place.
  EXPECT_EQ(c.generation(), accepted ? generation + 1 : generation);
}

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// An offer at 10 ends at 130: 129 still succeeds and 130 is already too late. From kMax - 5 the
// sum would wrap round to 114; held at kMax instead, it lets kMax - 1 succeed and makes kMax
// expire.
INSTANTIATE_TEST_SUITE_P(Bounds, ControllerHandoffExpiry,
                         testing::Values(ExpiryCase{10, 10, "lease"}, ExpiryCase{10, 129, "lease"},
                                         ExpiryCase{10, 130, std::string(kHandoffExpired)},
                                         ExpiryCase{10, 5000, std::string(kHandoffExpired)},
                                         ExpiryCase{kMax - 5, kMax - 1,
                                                    "lease"},  // the expiry saturates
                                         ExpiryCase{kMax - 5, kMax, std::string(kHandoffExpired)}));

TEST(ControllerHandoff, WrongTicketLeavesRightOneRedeemableOnce) {
  Controller c;
  const auto generation = *c.acquire(false);
  EXPECT_EQ(c.accept_handoff(kTicket, 0).message(), kHandoffUnavailable);
  ASSERT_TRUE(c.offer_handoff(generation, kTicket, 0).ok());

  // The wrong tickets differ in content, in letter case, by one character too few or too many, and
  // by being empty. All get the same answer as when nothing is offered, and none uses up the
  // stored ticket.
  for (const std::string& wrong :
       {kOtherTicket, std::string(64, 'A'), kTicket.substr(1), kTicket + "a", std::string()}) {
    EXPECT_EQ(c.accept_handoff(wrong, 1).message(), kHandoffUnavailable) << wrong;
  }
  EXPECT_EQ(*c.accept_handoff(kTicket, 1), generation + 1);
  EXPECT_EQ(c.check(generation).message(), kStaleGeneration) << "the giver lost the lease";
  EXPECT_EQ(c.accept_handoff(kTicket, 1).message(), kHandoffUnavailable);
}

TEST(ControllerHandoff, NewOfferReplacesTheOld) {
  Controller c;
  const auto generation = *c.acquire(false);
  ASSERT_TRUE(c.offer_handoff(generation, kTicket, 0).ok());
  ASSERT_TRUE(c.offer_handoff(generation, kOtherTicket, 100).ok());
  // At 101 the first ticket would still be within its own 120 seconds, so the refusal comes from
  // the replacement.
  EXPECT_EQ(c.accept_handoff(kTicket, 101).message(), kHandoffUnavailable);
  // The second offer, made at 100, runs until 220, so 219 is the last time that works.
  EXPECT_TRUE(c.accept_handoff(kOtherTicket, 219).ok()) << "expiry counts from the new offer";
}

// Every way a stored ticket ends besides redemption and expiry.
struct ClearCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything; they get the
  // controller and generation as arguments.
  void (*act)(Controller&, std::uint64_t generation);
  bool cleared;
};

TEST(ControllerHandoff, TicketBelongsToTheCurrentLease) {
  const ClearCase cases[] = {
      {"release", [](Controller& c, std::uint64_t g) { ASSERT_TRUE(c.release(g).ok()); }, true},
      {"cancel", [](Controller& c, std::uint64_t g) { ASSERT_TRUE(c.cancel_handoff(g).ok()); },
       true},
      {"takeover", [](Controller& c, std::uint64_t) { ASSERT_TRUE(c.acquire(true).ok()); }, true},
      {"stale cancel",
       [](Controller& c, std::uint64_t g) {
         EXPECT_EQ(c.cancel_handoff(g + 1).message(), kStaleGeneration);
       },
       false},
      {"stale release",
       [](Controller& c, std::uint64_t g) {
         EXPECT_EQ(c.release(g + 1).message(), kStaleGeneration);
       },
       false},
      {"input",
       [](Controller& c, std::uint64_t g) {
         ASSERT_TRUE(c.prepare(g, 1, bytes("x")).ok());  // pending does not touch the ticket
       },
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Controller c;
    const auto generation = *c.acquire(false);
    ASSERT_TRUE(c.offer_handoff(generation, kTicket, 0).ok());
    // A failed ASSERT inside act returns only from the lambda, so the checks below still run.
    test.act(c, generation);
    EXPECT_EQ(c.handoff_offered(), !test.cleared);
    // Redeeming the ticket confirms what handoff_offered reports: a ticket that survived must
    // still work, and a cleared one must not.
    EXPECT_EQ(c.accept_handoff(kTicket, 1).ok(), !test.cleared);
  }
}

TEST(ControllerHandoff, OfferNeedsTheCurrentLease) {
  Controller c;
  EXPECT_EQ(c.offer_handoff(0, kTicket, 0).message(), kStaleGeneration);
  const auto generation = *c.acquire(false);
  EXPECT_EQ(c.offer_handoff(generation + 1, kTicket, 0).message(), kStaleGeneration);
  // The refused offer must not have stored its ticket.
  EXPECT_EQ(c.accept_handoff(kTicket, 0).message(), kHandoffUnavailable);
}

TEST(HandoffTicket, TwoVersion4UuidsInLowerCaseHex) {
  std::array<std::uint8_t, 32> random;
  // All ones and all zeros show which bits are fixed in each 16-byte half: the high digit of byte
  // 6 becomes 4, and the top two bits of byte 8 become 10, giving bf or 80.
  random.fill(0xFF);
  EXPECT_EQ(handoff_ticket(random),
            "ffffffffffff4fffbfffffffffffffff"
            "ffffffffffff4fffbfffffffffffffff");
  random.fill(0x00);
  EXPECT_EQ(handoff_ticket(random),
            "0000000000004000800000000000000000000000000040008000000000000000");
  std::array<std::uint8_t, 16> half{};
  // Multiples of 17 give bytes 00, 11, 22 up to ff, so a misplaced byte would show. Byte 6 changes
  // from 66 to 46, while byte 8 is 88 and already has the right top bits.
  for (std::size_t i = 0; i < half.size(); ++i) half[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(uuid_v4_hex(half), "00112233445546778899aabbccddeeff");
}

}  // namespace
}  // namespace qel::core
