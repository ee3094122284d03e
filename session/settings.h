#pragma once
// The keeper's environment settings. Each names its unit and falls back to its default when
// missing or not a whole decimal number.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::session {

inline constexpr std::uint64_t kDefaultRetentionSecs = 86'400;
inline constexpr std::uint64_t kDefaultHeartbeatMs = 15'000;

// Decimal digits with an optional leading "+", within 64 bits; nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// QEL_TERMINAL_EXITED_RETENTION_SECS in milliseconds (saturating): how long a finished session
// waits for a client before its keeper stops.
std::uint64_t exited_retention_ms();
// QEL_TERMINAL_HEARTBEAT_MS: the interval of empty frames in a silent subscription.
std::uint64_t heartbeat_ms();

// Milliseconds as a duration that is safe to add to a clock reading: anything beyond ten years
// is ten years, which no keeper waits out.
std::chrono::milliseconds bounded_ms(std::uint64_t milliseconds);

}  // namespace qel::session
