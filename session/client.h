#pragma once
// One request-response exchange with a session's keeper over its socket.

#include <chrono>
#include <string>
#include <string_view>

#include "protocol/result.h"
#include "protocol/types.h"

namespace qel::session {

inline constexpr std::chrono::milliseconds kCallTimeout{3000};

// Connects to `<state_dir>/<id>.sock`, writes one Request {version 1, operation} and reads one
// Response, each step within 3 s. An `error` response is a successful call: its meaning is the
// caller's business. Connect, time-out and framing failures are errors with their own text.
Result<protocol::Response> call(const std::string& state_dir, std::string_view id,
                                protocol::Operation operation);

}  // namespace qel::session
