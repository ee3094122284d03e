#pragma once
// The handoff payload that a paired device scans: "qel-handoff:v1:" and the URL-safe Base64
// (no padding) of the compact JSON {"node","session","ticket"}. Building and reading it are
// pure functions; reading takes the bytes of a handoff file exactly as read from it.

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace qel::session {

inline constexpr std::string_view kHandoffPrefix = "qel-handoff:v1:";
inline constexpr std::string_view kNodePrefix = "qel:node:v1:";
// A handoff file holds at most this many bytes; readers read one more to notice a longer one.
inline constexpr std::size_t kHandoffFileLimit = 2048;

// "qel:node:v1:" followed by exactly 64 ASCII hexadecimal digits of either case.
bool valid_node_identity(std::string_view node);

std::string base64url_encode(std::string_view bytes);
// Refuses padding, characters outside the URL-safe alphabet, an impossible length and
// non-zero bits after the last byte.
Result<std::string> base64url_decode(std::string_view text);

std::string handoff_payload(std::string_view node, std::string_view session,
                            std::string_view ticket);

// The ticket of a handoff file's content for the given session: at most 2,048 bytes of UTF-8
// text, surrounding white space trimmed, the prefix, Base64, a JSON object whose `session`
// equals the session id and whose `ticket` is a string.
Result<std::string> handoff_ticket_from_file(std::string_view content, std::string_view session);

}  // namespace qel::session
