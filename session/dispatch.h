#pragma once
// Answers one request of a keeper's client against the keeper's State.

#include <string_view>

#include "protocol/types.h"
#include "session/keeper_state.h"

namespace qel::session {

inline constexpr std::string_view kSessionExited = "session exited";
inline constexpr std::string_view kInvalidSourceOrId = "invalid source or id";
inline constexpr std::string_view kWriterBusy =
    "earlier input is still being written: the program is not reading its input; this input "
    "was not accepted";
inline constexpr std::string_view kSendIdReused =
    "send id already used for different input; nothing was written";
inline constexpr std::string_view kInputOutcomeUnknown =
    "input outcome unknown; do not automatically retry";
inline constexpr std::string_view kScreenTooLarge =
    "screen exceeds frame limit; reduce terminal size";
inline constexpr std::string_view kInvalidSource = "invalid source";
inline constexpr std::string_view kNotServedByKeeper =
    "read_frames and subscribe are not served as single requests by the keeper";

inline constexpr std::size_t kReadSize = 16'384;

// Exactly one response for every operation; every refusal is an `error` response. `subscribe`
// streams and is served by the connection itself; here it is refused like `read_frames`.
protocol::Response dispatch(State& state, std::string_view session_id,
                            protocol::Operation operation);

}  // namespace qel::session
