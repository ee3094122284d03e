/*
 * Reads the environment afresh at every call, parses strictly, and converts with a ceiling where a
 * product or a clock reading could overflow.
 */
#include "session/settings.h"

#include <cstdlib>
#include <limits>

namespace qel::session {
namespace {

constexpr std::uint64_t kTenYearsMs = 10ull * 366 * 24 * 3600 * 1000;

std::optional<std::uint64_t> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parse_u64(value);
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap: after 1844674407370955161 a digit 5
    // still fits, but for 6 the bound is 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t exited_retention_ms() {
  std::uint64_t seconds =
      setting("QEL_TERMINAL_EXITED_RETENTION_SECS").value_or(kDefaultRetentionSecs);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The largest value stands for any product beyond 64 bits; bounded_ms brings it down before it
  // is added to a clock.
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

std::uint64_t heartbeat_ms() {
  // A setting of "0" is a number and is returned as 0, not as the default; subscribe raises it to
  // its own minimum.
  return setting("QEL_TERMINAL_HEARTBEAT_MS").value_or(kDefaultHeartbeatMs);
}

std::chrono::milliseconds bounded_ms(std::uint64_t milliseconds) {
  return std::chrono::milliseconds(milliseconds < kTenYearsMs ? milliseconds : kTenYearsMs);
}

}  // namespace qel::session
