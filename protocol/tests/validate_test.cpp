/*
 * Runs a table of requests through validate and compares the resulting text with an expected one.
 * Each row pairs a request with either "ok" or the exact failure message, so rewording a message
 * in validate breaks rows here. Rows sit on both sides of each limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/codec.h"

namespace qel::protocol {
namespace {

// Folds success and failure into one string, so a single comparison checks both whether a request
// passed and why it did not.
std::string outcome(const Request& request) {
  const Status status = validate(request);
  return status.ok() ? "ok" : status.message();
}

TEST(Validate, AppliesTheVersionFirstThenTheOperationsRule) {
  // The pair straddles the limit: 16,384 bytes must pass and 16,385 must fail.
  const Bytes full(INPUT_LIMIT, 'x');
  const Bytes over(INPUT_LIMIT + 1, 'x');
  const std::string ticket_upper =
      "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  // 63 ASCII digits and one two-byte character: 64 characters, 65 bytes.
  const std::string ticket_non_ascii = std::string(63, 'a') + "\xC3\xA9";
  // The length is right at 64, so only the digit check can refuse this one.
  const std::string ticket_non_hex = std::string(63, 'a') + "g";
  struct Case {
    Request request;
    const char* expected;
  };
  // Two of the wrong-version rows also carry a body that breaks its own rule; expecting the
  // version message there pins the order of the checks.
  const Case cases[] = {
      {{1, op::Status{}}, "ok"},
      {{0, op::Status{}}, "unsupported protocol version"},
      {{2, op::Input{1, 1, over}}, "unsupported protocol version"},
      {{0, op::Resize{1, 0, 0}}, "unsupported protocol version"},
      {{1, op::Input{1, 1, full}}, "ok"},
      {{1, op::Input{1, 1, over}}, "input limit exceeded"},
      {{1, op::Send{"s", "i", true, full}}, "ok"},
      {{1, op::Send{"s", "i", true, over}}, "input limit exceeded"},
      {{1, op::Resize{1, 240, 100}}, "ok"},
      {{1, op::Resize{1, 1, 1}}, "ok"},
      {{1, op::Resize{1, 241, 100}}, "invalid dimensions"},
      {{1, op::Resize{1, 240, 101}}, "invalid dimensions"},
      {{1, op::Resize{1, 0, 24}}, "invalid dimensions"},
      {{1, op::Resize{1, 80, 0}}, "invalid dimensions"},
      {{1, op::ResizeAs{"v", 240, 100}}, "ok"},
      {{1, op::ResizeAs{"v", 241, 1}}, "invalid dimensions"},
      {{1, op::AcceptHandoff{ticket_upper}}, "ok"},
      {{1, op::AcceptHandoff{ticket_upper.substr(1)}}, "invalid handoff ticket"},
      {{1, op::AcceptHandoff{ticket_upper + "0"}}, "invalid handoff ticket"},
      {{1, op::AcceptHandoff{ticket_non_ascii}}, "invalid handoff ticket"},
      {{1, op::AcceptHandoff{ticket_non_hex}}, "invalid handoff ticket"},
      {{1, op::ReadFrames{0, 0, {}}}, "ok"},
      {{1, op::Hello{"", "", ""}}, "ok"},
      {{1, op::Focus{""}}, "ok"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ does not stop the test, so later rows still run. The cut to 120 characters keeps a
    // failing 16 KiB row from flooding the log.
    EXPECT_EQ(outcome(c.request), c.expected) << encode(c.request).substr(0, 120);
  }
}

}  // namespace
}  // namespace qel::protocol
