/*
 * Sends one HTTP/1.1 request to a paired device over a fresh TCP connection and brings back its
 * reply. exchange connects, sets the socket time-outs, writes the request and reads until the
 * device closes; call_read and relay both build on it and give the raw reply to parse_answer.
 * call_read takes a Device and returns errors as they are, while relay looks the device up by id
 * and turns each failure into an HTTP response.
 */
#include "desktop/host_read_peer.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "desktop/app.h"
#include "desktop/private_file.h"

namespace qel::desktop {
namespace devices {
namespace {

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{3'000};
constexpr std::chrono::milliseconds WRITE_TIMEOUT{5'000};

// "host:port" or "[v6]:port".
bool split_address(std::string_view address, std::string& host, std::string& port) {
  // Splitting at the last colon keeps a bracketed IPv6 host whole: "[::1]:8443" gives "::1" and
  // "8443". Refusing a colon at position 0 also ensures that name is not empty when front() and
  // back() are called.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name = address.substr(0, colon);
  if (name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  host = std::string(name);
  port = std::string(address.substr(colon + 1));
  return !host.empty() && !port.empty();
}

// A connected, blocking, close-on-exec TCP socket, or -1.
int connect_tcp(std::string_view address) {
  std::string host, port;
  if (!split_address(address, host, port)) return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name such as "http" fails instead of being looked up. The
  // family stays unspecified, so both IPv4 and IPv6 addresses may come back.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int connected = -1;
  for (addrinfo* entry = found; entry != nullptr && connected < 0; entry = entry->ai_next) {
    // Non-blocking at first, so that poll below, and not the system's own connect time-out,
    // decides how long to wait.
    OwnedDescriptor socket(
        ::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) continue;
    if (::connect(socket.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      pollfd waiting{socket.get(), POLLOUT, 0};
      // Both a time-out (0) and an error (-1) move on to the next address. The limit is counted
      // afresh for each address tried.
      if (::poll(&waiting, 1, static_cast<int>(CONNECT_TIMEOUT.count())) != 1) continue;
      // A socket also becomes ready when its connect has failed, so SO_ERROR has to tell success
      // from refusal.
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        continue;
      }
    }
    // Back to blocking mode: the time-outs exchange sets bound only blocking calls, and a
    // non-blocking read would fail at once while the reply is still on its way.
    int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) continue;
    connected = socket.release();
  }
  ::freeaddrinfo(found);
  return connected;
}

}  // namespace

// The pointer refers into app.devices and must not be used after that collection changes.
const Device* find(const App& app, std::string_view id) {
  for (const Device& device : app.devices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

Result<std::string> exchange(const Device& device, std::string_view method, std::string_view path,
                             std::string_view extra_header_lines, std::string_view body,
                             std::chrono::milliseconds read_timeout) {
  if (!path.starts_with("/api/")) return fail("invalid remote path");
  for (char c : path) {
    // The path goes into the request line as it is, where a space or line break would end it
    // early. The cast matters where char is signed: byte 0xC3 would count as -61 and be refused,
    // though bytes from 0x80 up are allowed.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail("invalid remote path");
  }
  OwnedDescriptor connection(connect_tcp(device.address));
  if (connection.get() < 0) return fail("remote connect failed");
  if (!set_socket_timeouts(connection.get(), read_timeout, WRITE_TIMEOUT)) {
    return fail("remote socket options failed");
  }
  std::string request;
  request.reserve(256 + body.size());
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ");
  request.append(device.address).append("\r\nAuthorization: Bearer ").append(device.capability);
  // extra_header_lines must be empty or whole lines, each ending in "\r\n"; otherwise
  // Content-Length would run into the last of them.
  request.append("\r\nContent-Type: application/json\r\n").append(extra_header_lines);
  request.append("Content-Length: ").append(std::to_string(body.size()));
  // read_bounded reads to the end of the stream, so the device is asked to close; a connection
  // left open would end in the receive time-out.
  request.append("\r\nConnection: close\r\n\r\n").append(body);
  QEL_TRY(send_all(connection.get(), request));
  return read_bounded(connection.get());
}

Result<Answer> call_read(const Device& device, std::string_view path,
                         std::optional<std::string_view> range,
                         std::chrono::milliseconds read_timeout) {
  std::string extra;
  if (range) {
    if (!valid_range(*range)) return fail("invalid range");
    extra = "Range: " + std::string(*range) + "\r\n";
  }
  auto raw = exchange(device, "GET", path, extra, "", read_timeout);
  if (!raw) return raw.error();
  return parse_answer(*raw);
}

}  // namespace devices

Result<nlohmann::json, HttpResponse> relay(const App& app, std::string_view device,
                                           std::string_view method, std::string_view path,
                                           std::optional<std::string_view> body) {
  const devices::Device* found = devices::find(app, device);
  if (found == nullptr) return HttpResponse::text(404, "Unknown device");

  std::chrono::milliseconds read_timeout{5'000};
  if (body) {
    // Parsed only to choose the time-out, without exceptions: a body that is not valid JSON is
    // still sent on unchanged, with the basic 5 s.
    const auto value = nlohmann::json::parse(*body, nullptr, false);
    if (value.is_object() && value.value("type", nlohmann::json()) == "read_frames") {
      const auto wait = value.find("wait_ms");
      if (wait != value.end() && wait->is_number_unsigned()) {
        // The requested wait is added to the basic 5 s: 10,000 gives 15 s, and 60,000 is capped to
        // give 30 s. Capping before the conversion keeps a huge value from overflowing the signed
        // milliseconds.
        read_timeout +=
            std::chrono::milliseconds(std::min<std::uint64_t>(wait->get<std::uint64_t>(), 25'000));
      }
    }
  }
  auto raw = devices::exchange(*found, method, path, "", body.value_or(""), read_timeout);
  if (!raw) return HttpResponse::text(502, "Device unreachable");
  auto answer = devices::parse_answer(*raw);
  if (!answer) return HttpResponse::text(502, "Device unreachable");
  // Only 200 passes the body on; any other status, even 204, becomes a refusal with a fixed text,
  // and the device's own body is dropped.
  if (answer->status == 200) {
    auto value = nlohmann::json::parse(answer->body, nullptr, false);
    if (value.is_discarded()) return HttpResponse::text(502, "Device sent an invalid reply");
    return value;
  }
  // Keeps the status at three digits; a value outside 100 to 999 is answered as 502.
  const int status = answer->status >= 100 && answer->status <= 999 ? answer->status : 502;
  return HttpResponse::text(status, "Device refused the request");
}

}  // namespace qel::desktop
