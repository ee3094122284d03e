#pragma once
// Writing a request to, and reading and parsing the raw HTTP/1.1 reply of the host daemon's read
// socket or of a paired device: a bounded read to the end of the stream, and a parser that keeps
// the status, three headers and the body, and refuses chunked replies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace qel::desktop::devices {

inline constexpr std::size_t REPLY_LIMIT = 2'097'152;

struct Answer {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> content_range;
  std::optional<std::string> accept_ranges;
};

// Sets the receive and send time-outs of a socket; false when the system refuses.
bool set_socket_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write);

// Writes every byte (MSG_NOSIGNAL: a peer that has gone is an error, not a signal).
Status send_all(int fd, std::string_view bytes);

// Every byte until the peer closes, at most REPLY_LIMIT ("remote response too large"). The
// descriptor's own receive time-out bounds each read; running into it is an error.
Result<std::string> read_bounded(int fd);

// Splits a raw reply into an Answer: "malformed remote response", "malformed remote status",
// "unsupported remote encoding" (chunked).
Result<Answer> parse_answer(std::string_view raw);

// "bytes=", 1 to 15 digits, "-", 0 to 15 digits, nothing else.
bool valid_range(std::string_view value);

}  // namespace qel::desktop::devices
