#pragma once
// Clients that misbehave on purpose: raw bytes on a keeper's socket, and frames read back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/types.h"
#include "session/unix_socket.h"

namespace qel::session::testing {

// Writes the bytes with MSG_NOSIGNAL; false once the keeper has closed the connection.
bool send_raw(int fd, std::string_view bytes);
// A 4-byte big-endian length followed by the payload.
std::string framed(std::string_view payload);
// One response from the stream, or nullopt at its end (or after the time-out).
std::optional<protocol::Response> read_response(int fd, std::chrono::milliseconds timeout);
// Bytes of a text, for input and send.
protocol::Bytes bytes_of(std::string_view text);
// Sends one subscribe request on a fresh connection.
Fd subscribe_from(const std::string& socket, std::uint64_t after);

}  // namespace qel::session::testing
