/*
 * Delivers one command to a loopback daemon and reports what is known of its fate. rail_within
 * reads the lane's token, parses the address, connects, checks who owns the other end, sets the
 * time-outs, checks the token's form and only then writes the request, after which read_reply and
 * parse_reply turn the answer into a status and JSON. The call to send_all is the dividing line: a
 * failure before it is undelivered, a failure from it on is uncertain. A new step that can fail
 * must report by the side of that line on which it stands.
 */
#include "desktop/vesk/rail.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "desktop/storage/private_file.h"
#include "desktop/http/loopback_peer.h"
#include "desktop/peers/device_exchange.h"
#include "desktop/peers/devices.h"
#include "desktop/presence/qel_dir.h"
#include "desktop/text/utf8.h"

namespace qel::desktop::vesk {
namespace {

using nlohmann::json;

constexpr int CONNECT_TIMEOUT_MS = 2'000;
// Bounds each blocked send, not the whole request.
constexpr std::chrono::milliseconds WRITE_TIMEOUT{5'000};
constexpr std::size_t TOKEN_FILE_LIMIT = 256;

constexpr const char* NOT_PAIRED = "qel-vesk is not paired on this device";
constexpr const char* NOT_RUNNING = "qel-vesk is not running on this device";

// The range runs from tab to carriage return, so it takes in line feed, vertical tab and form
// feed.
bool white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && white_space(text.back())) text.remove_suffix(1);
  return text;
}

// At most one byte past the limit, so an over-long file is told apart; a FIFO or device there is
// not a token file and never blocks the read.
std::optional<std::string> read_token_file(const std::filesystem::path& path) {
  // A file that is not UTF-8 counts as no token file. An over-long one is returned and refused
  // later by usable_token, so the two give different messages.
  auto content = read_regular_without_blocking(path, TOKEN_FILE_LIMIT + 1);
  if (!content || !valid_utf8(*content)) return std::nullopt;
  return content;
}

// A variable that is unset or not UTF-8 falls back to the lane's default port; the caller checks
// that a set value is an address.
std::string address_text(bool gated) {
  const char* value = ::getenv(gated ? "QEL_VESK_GATED_ADDR" : "QEL_VESK_ADDR");
  if (value != nullptr && valid_utf8(value)) return value;
  return gated ? "127.0.0.1:7434" : "127.0.0.1:7433";
}

// Expects a non-blocking socket; on a blocking one connect itself would wait, without regard to
// the time-out.
bool connect_within(int fd, const devices::SocketAddress& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) return false;
  pollfd ready{fd, POLLOUT, 0};
  int polled;
  // A signal restarts the wait with the full time-out.
  do {
    polled = ::poll(&ready, 1, CONNECT_TIMEOUT_MS);
  } while (polled < 0 && errno == EINTR);
  if (polled != 1) return false;
  // A failed connect also makes the socket writable, so only SO_ERROR tells success from refusal.
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// The send and receive time-outs bound blocking calls only; on a non-blocking socket recv would
// fail at once while the daemon is still working.
bool make_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Every byte until the daemon closes, cut after REPLY_LIMIT; a failed or timed-out read is none.
std::optional<std::string> read_reply(int fd) {
  std::string reply;
  char buffer[65'536];
  while (reply.size() < REPLY_LIMIT) {
    // Asks for no more than the room left, so the reply cannot pass REPLY_LIMIT. An expired
    // SO_RCVTIMEO shows as a negative count and ends in none.
    ssize_t count = ::recv(fd, buffer, std::min(sizeof buffer, REPLY_LIMIT - reply.size()), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    reply.append(buffer, static_cast<std::size_t>(count));
  }
  return reply;
}

// The body is what follows the blank line; Content-Length is not consulted. A JSON object cut
// short by the limit fails to parse and so ends as uncertain.
RailResult parse_reply(const std::string& raw) {
  const std::string text = lossy_utf8(raw);
  const std::size_t blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return RailError::uncertain();
  std::string_view head(text.data(), blank);
  head = head.substr(0, head.find("\r\n"));
  // Stands when the status line has no usable number: "HTTP/1.1 abc X" gives 502, and the body is
  // still returned.
  std::uint16_t status = 502;
  std::size_t at = head.find_first_not_of(" \t");
  // In "HTTP/1.1 404 X" this finds the blank at 8, the word then starts at 9 and ends before 12,
  // giving 404.
  at = head.find_first_of(" \t", at);
  if (at != std::string_view::npos) {
    at = head.find_first_not_of(" \t", at);
    if (at != std::string_view::npos) {
      std::string_view word = head.substr(at, head.find_first_of(" \t", at) - at);
      unsigned long value = 0;
      // Five digits at most keep the value below 100000, so it cannot overflow before the range
      // test.
      bool digits = !word.empty() && word.size() <= 5;
      for (char c : word) {
        digits = digits && c >= '0' && c <= '9';
        if (digits) value = value * 10 + static_cast<unsigned long>(c - '0');
      }
      if (digits && value <= 65'535) status = static_cast<std::uint16_t>(value);
    }
  }
  // An empty body is no JSON, so even a 200 without one is uncertain.
  json body = json::parse(trimmed(std::string_view(text).substr(blank + 4)), nullptr, false);
  if (body.is_discarded()) return RailError::uncertain();
  return std::pair{status, std::move(body)};
}

}  // namespace

bool usable_token(std::string_view content) {
  // Measured before trimming: 250 letters and 6 spaces pass, 257 letters do not.
  if (content.size() > TOKEN_FILE_LIMIT) return false;
  std::string_view token = trimmed(content);
  if (token.empty()) return false;
  for (char c : token) {
    // Excluding blanks and control characters keeps the token from ending its header line early.
    // Bytes above 0x7f fail whether char is signed or not.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::filesystem::path gated_home() {
  if (const char* home = ::getenv("QEL_VESK_GATED_HOME")) return std::filesystem::path(home);
  return qel_dir() / "vesk-gated";
}

RailResult rail_within(const json& command, bool gated, std::chrono::milliseconds read_timeout) {
  const std::filesystem::path dir = gated ? gated_home() : qel_dir();
  std::optional<std::string> token_file = read_token_file(dir / "vesk.token");
  if (!token_file) return RailError::undelivered(NOT_PAIRED);

  const std::string address_value = address_text(gated);
  devices::SocketAddress address;
  if (!devices::parse_socket_address(address_value, address)) {
    return RailError::undelivered("invalid Vesk address");
  }
  if (!address.loopback()) return RailError::undelivered("Vesk must use a loopback address");

  const char* path = gated ? "/api/browse/signed-cmd" : "/api/browse/cmd";
  const std::string body = command.dump(-1, ' ', false, json::error_handler_t::replace);

  OwnedDescriptor connection(::socket(address.storage.ss_family,
                                      SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // The order matters: the connect time-out needs the non-blocking socket, and the time-outs set
  // below need the blocking one.
  if (connection.get() < 0 || !connect_within(connection.get(), address) ||
      !make_blocking(connection.get())) {
    return RailError::undelivered(NOT_RUNNING);
  }
  // Another user's program on the daemon's port must never see the token or the command.
  if (loopback_peer_uid(connection.get()) != ::geteuid()) {
    // An owner that cannot be found is refused as well, since an empty optional differs from any
    // uid.
    return RailError::undelivered(NOT_RUNNING);
  }
  // Split into seconds and microseconds: 90000 ms becomes 90 and 0, 300 ms becomes 0 and 300000.
  timeval read_limit{static_cast<time_t>(read_timeout.count() / 1000),
                     static_cast<suseconds_t>(read_timeout.count() % 1000 * 1000)};
  if (::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit)) {
    return RailError::undelivered("Vesk read timeout setup failed");
  }
  timeval write_limit{static_cast<time_t>(WRITE_TIMEOUT.count() / 1000), 0};
  if (::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit)) {
    return RailError::undelivered("Vesk write timeout setup failed");
  }
  // Checked after connecting, so with a bad token the daemon sees a connection that closes without
  // a byte.
  if (!usable_token(*token_file)) return RailError::undelivered("invalid Vesk credential");

  std::string request = "POST ";
  request += path;
  request += " HTTP/1.1\r\nHost: " + address_value + "\r\nAuthorization: Bearer ";
  // Trimmed again because usable_token only judges the content; the file's closing newline would
  // break the header.
  request += trimmed(*token_file);
  // Content-Length counts the bytes of the dumped body. "Connection: close" is essential, since
  // read_reply reads until the daemon closes.
  request += "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // Part of the request may already have gone out, so the failure cannot be called undelivered.
  if (!devices::send_all(connection.get(), request)) return RailError::uncertain();

  std::optional<std::string> raw = read_reply(connection.get());
  if (!raw) return RailError::uncertain();
  return parse_reply(*raw);
}

RailResult rail(const json& command, bool gated) { return rail_within(command, gated, READ_TIMEOUT); }

}  // namespace qel::desktop::vesk
