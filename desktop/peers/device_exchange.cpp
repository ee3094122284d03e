// The request side of the device exchange: connect, write the head and body, read the reply.
#include "desktop/peers/device_exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/storage/private_file.h"
#include "desktop/storage/system_error.h"

namespace qel::desktop::devices {
namespace {

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{3'000};
constexpr std::chrono::milliseconds WRITE_TIMEOUT{5'000};

// A connected, blocking, close-on-exec TCP socket within the connect time-out, or the system's
// error.
Result<int> connect_tcp(const SocketAddress& address) {
  // Opened non-blocking so that connect returns at once and poll can bound the wait; the system's
  // own connect time-out may be far longer.
  OwnedDescriptor socket(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return fail(system_error_text(errno));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                address.length) != 0) {
    if (errno != EINPROGRESS) return fail(system_error_text(errno));
    pollfd waiting{socket.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(CONNECT_TIMEOUT.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(system_error_text(errno));
    if (ready == 0) return fail(system_error_text(ETIMEDOUT));
    // Poll also reports a socket as ready when the connection has failed, so the outcome has to be
    // read from SO_ERROR: a refused connection shows up here as ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return fail(system_error_text(errno));
    }
    if (error != 0) return fail(system_error_text(error));
  }
  // Back to blocking mode, because the send and receive time-outs set by exchange() have no effect
  // on a non-blocking socket.
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(system_error_text(errno));
  }
  return socket.release();
}

// The path is copied unescaped into the request line, where a space would end it early and a CR LF
// would start a new header. So "/api/a b" is refused at the space. The unsigned cast lets bytes
// from 0x80 up pass; as negative chars they would compare below 0x20.
bool valid_remote_path(std::string_view path) {
  if (!path.starts_with("/api/")) return false;
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

// Checks the path before connecting, then sends the head and any body and reads until the peer
// closes. The status is not looked at here; the callers below parse the raw reply.
Result<std::string> exchange(const Device& device, std::string_view method, std::string_view path,
                             std::string_view extra_header_lines,
                             std::optional<std::string_view> body,
                             std::chrono::milliseconds read_timeout) {
  if (!valid_remote_path(path)) return fail("invalid remote path");
  auto connected = connect_tcp(device.address);
  if (!connected) return connected.error();
  OwnedDescriptor connection(*connected);
  // Set before the first send, as read_bounded relies on the descriptor's own time-out. It limits
  // each wait, not the whole exchange, so a peer that keeps sending slowly can take longer than
  // read_timeout.
  if (!set_socket_timeouts(connection.get(), read_timeout, WRITE_TIMEOUT)) {
    return fail(system_error_text(errno));
  }
  // An absent body and an empty one look the same on the wire: Content-Length: 0 and nothing after
  // the head.
  const std::string_view content = body.value_or("");
  std::string head;
  head.reserve(256 + extra_header_lines.size());
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ");
  head.append(device.address.text()).append("\r\nAuthorization: Bearer ");
  head.append(device.capability).append("\r\nContent-Type: application/json\r\n");
  // Inserted as they are, so each line must bring its own CR LF; without it the Content-Length
  // line would run into the last one.
  head.append(extra_header_lines);
  head.append("Content-Length: ").append(std::to_string(content.size()));
  // Asking the peer to close is what ends the reply, since read_bounded waits for the end of the
  // stream. A peer that kept the connection open would turn a complete reply into a time-out
  // error.
  head.append("\r\nConnection: close\r\n\r\n");
  QEL_TRY(send_all(connection.get(), head));
  if (!content.empty()) QEL_TRY(send_all(connection.get(), content));
  return read_bounded(connection.get());
}

Result<std::pair<std::uint16_t, std::string>> call_within(const Device& device,
                                                          std::string_view method,
                                                          std::string_view path,
                                                          std::optional<std::string_view> body,
                                                          std::chrono::milliseconds read_timeout) {
  auto raw = exchange(device, method, path, "", body, read_timeout);
  if (!raw) return raw.error();
  return parse_response(*raw);
}

Result<std::pair<std::uint16_t, std::string>> call(const Device& device, std::string_view method,
                                                   std::string_view path,
                                                   std::optional<std::string_view> body) {
  return call_within(device, method, path, body, CALL_TIMEOUT);
}

// Uses parse_answer rather than parse_response because a caller reading ranges also needs the
// content type and range headers.
Result<Answer> call_read(const Device& device, std::string_view path,
                         std::optional<std::string_view> range,
                         std::chrono::milliseconds read_timeout) {
  std::string extra;
  if (range) {
    // Checked because the value goes straight into a header line; the accepted form leaves no room
    // for a line break. "bytes=0-499" becomes "Range: bytes=0-499" plus CR LF, the ending
    // exchange() expects.
    if (!valid_range(*range)) return fail("invalid range");
    extra = "Range: " + std::string(*range) + "\r\n";
  }
  auto raw = exchange(device, "GET", path, extra, std::nullopt, read_timeout);
  if (!raw) return raw.error();
  return parse_answer(*raw);
}

}  // namespace qel::desktop::devices
