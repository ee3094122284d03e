// The keeper's numeric environment settings: whole decimal numbers only, else the default.
#include "session/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qel::session {
namespace {

// A leading plus is accepted, but a minus, a space on either side or a sign without digits is not.
// The largest 64-bit number passes, and one more gives no value instead of wrapping to 0.
TEST(Settings, ParsesOnlyWholeDecimalNumbersWithinSixtyFourBits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"ten", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.value) << c.text;
}

TEST(Settings, FallBackToTheirDefaultsAndSaturate) {
  ::setenv("QEL_TERMINAL_EXITED_RETENTION_SECS", "-5", 1);
  ::setenv("QEL_TERMINAL_HEARTBEAT_MS", "word", 1);
  // "-5" does not parse, so the default of 86,400 seconds applies, times 1000.
  EXPECT_EQ(exited_retention_ms(), 86'400'000u);
  EXPECT_EQ(heartbeat_ms(), 15'000u);
  ::setenv("QEL_TERMINAL_EXITED_RETENTION_SECS", "18446744073709551615", 1);
  // Seconds times 1000 would overflow here, so the result stays at the 64-bit maximum.
  EXPECT_EQ(exited_retention_ms(), 18446744073709551615ull);
  ::setenv("QEL_TERMINAL_HEARTBEAT_MS", "+500", 1);
  EXPECT_EQ(heartbeat_ms(), 500u);
  ::unsetenv("QEL_TERMINAL_EXITED_RETENTION_SECS");
  ::unsetenv("QEL_TERMINAL_HEARTBEAT_MS");
  EXPECT_EQ(exited_retention_ms(), 86'400'000u);
  // Two different huge values must meet at one bound.
  EXPECT_EQ(bounded_ms(18446744073709551615ull), bounded_ms(1ull << 60));
}

}  // namespace
}  // namespace qel::session
