#pragma once
// A keeper connection turned into a push stream of `frame` responses: the output from a cursor
// on, empty heartbeat frames while nothing happens, and a final empty frame with `exited` true
// once the session is finished.

#include <atomic>
#include <cstdint>

#include "session/keeper_state.h"

namespace qel::session {

inline constexpr std::chrono::milliseconds kSubscriptionWriteTimeout{5000};
// Heartbeat intervals below this are raised to it, so that 0 cannot busy-loop.
inline constexpr std::uint64_t kMinHeartbeatMs = 10;

// Streams on `fd` until the session is finished, a write fails or times out (5 s), or the
// cursor is ahead of the output. Every data frame sent counts as contact. Writes nothing after
// it returns; the caller closes the connection.
void subscribe(State& state, int fd, std::uint64_t after, std::atomic<std::uint64_t>& last_contact);

}  // namespace qel::session
