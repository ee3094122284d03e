#pragma once
// The device exchange: one small blocking HTTP/1.1 client for calls to a paired device's own
// /api/... routes with its capability as bearer, and the bounded reply reader and parser that
// the host-read proxy also uses on its local Unix socket.
//
// Every call is one short connection: connect (at most 3 s), write the request (each write at
// most 5 s of silence), read until the peer closes (each read at most the caller's time-out
// of silence), close. Nothing is cached, reused or retried. A reply is held whole, so it is
// limited to 2 MiB, and chunked replies are refused: peers answer with Content-Length and
// close on "Connection: close". The errors stay internal; callers map them to replies of their
// own. Every function blocks its thread: async callers run it on the blocking pool.
//
//   auto reply = devices::call_within(*device, "POST", "/api/presence", body, 5s);
//   if (!reply) return HttpResponse::text(502, "Device unreachable");
//   auto [status, text] = *reply;

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/peers/devices.h"
#include "protocol/result.h"

namespace qel::desktop::devices {

inline constexpr std::size_t REPLY_LIMIT = 2'097'152;
inline constexpr std::chrono::milliseconds CALL_TIMEOUT{5'000};

// A parsed reply. The three headers are kept only when at most 200 bytes of printable ASCII;
// the last line of a name decides.
struct Answer {
  std::uint16_t status = 0;
  std::string body;  // every byte after the head, undecoded
  std::optional<std::string> content_type;
  std::optional<std::string> content_range;
  std::optional<std::string> accept_ranges;
};

// One request to the device and its raw reply. The path must begin with "/api/" and hold no
// byte of 0x20 or below and no 0x7F ("invalid remote path", nothing sent). `extra_header_lines`
// is empty or whole header lines, each ended by CR LF. Connect, write and read failures carry
// the system's own text.
Result<std::string> exchange(const Device& device, std::string_view method, std::string_view path,
                             std::string_view extra_header_lines,
                             std::optional<std::string_view> body,
                             std::chrono::milliseconds read_timeout);

// `exchange` without extra headers, then `parse_response`: the peer's status and body. Any
// status is a successful call; what it means is the caller's decision.
Result<std::pair<std::uint16_t, std::string>> call_within(const Device& device,
                                                          std::string_view method,
                                                          std::string_view path,
                                                          std::optional<std::string_view> body,
                                                          std::chrono::milliseconds read_timeout);

// `call_within` with a read time-out of 5 s.
Result<std::pair<std::uint16_t, std::string>> call(const Device& device, std::string_view method,
                                                   std::string_view path,
                                                   std::optional<std::string_view> body);

// A GET with a "Range" line when a range is given ("invalid range", nothing sent, when it
// fails `valid_range`), parsed whole.
Result<Answer> call_read(const Device& device, std::string_view path,
                         std::optional<std::string_view> range,
                         std::chrono::milliseconds read_timeout);

// Every byte of a connected stream until the other end closes it, at most REPLY_LIMIT ("remote
// response too large" past it). The descriptor's own receive time-out bounds each read;
// running into it is an error. Content-Length is not consulted.
Result<std::string> read_bounded(int fd);

// Splits a raw reply at the first CR LF CR LF: "malformed remote response" (no such end, or a
// head that is not UTF-8), "malformed remote status" (the status line's second word is not a
// decimal number up to 65,535), "unsupported remote encoding" (a Transfer-Encoding that holds
// "chunked" in any case).
Result<Answer> parse_answer(std::string_view raw);

// The status and body of `parse_answer`.
Result<std::pair<std::uint16_t, std::string>> parse_response(std::string_view raw);

// "bytes=" (exact), a start of 1 to 15 digits, "-", an end of 0 to 15 digits; nothing else.
bool valid_range(std::string_view value);

// Socket helpers of the exchange, shared with the host-read proxy: the receive and send
// time-outs (false when the system refuses), and a write of every byte (MSG_NOSIGNAL: a peer
// that has gone is an error, not a signal).
bool set_socket_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write);
Status send_all(int fd, std::string_view bytes);

}  // namespace qel::desktop::devices
