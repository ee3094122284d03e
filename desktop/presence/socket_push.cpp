/*
 * Delivers one line to a Unix stream socket. push_line opens a non-blocking descriptor, waits for
 * the connection, checks the peer's user and only then sends, giving up with false at the first
 * step that fails.
 */
#include "desktop/presence/socket_push.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "desktop/storage/private_file.h"

namespace qel::desktop {
namespace {

constexpr int CONNECT_TIMEOUT_MS = 1'000;
constexpr int SEND_TIMEOUT_MS = 1'000;

bool connect_within(int fd, const sockaddr_un& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;  // EAGAIN: a full backlog, the listener is stuck
  pollfd ready{fd, POLLOUT, 0};
  // A poll that times out or is interrupted counts as failure. A writable socket only means that
  // the attempt has ended, so SO_ERROR below tells whether it succeeded.
  if (::poll(&ready, 1, CONNECT_TIMEOUT_MS) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool listener_is_ours(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == ::geteuid();
}

}  // namespace

bool push_line(const std::filesystem::path& socket_path, std::string_view line) {
  const std::string& path = socket_path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The strict bound leaves at least one byte of the zeroed sun_path as the terminator.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());

  OwnedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return false;
  if (!connect_within(socket.get(), address)) return false;
  if (!listener_is_ours(socket.get())) return false;

  std::string bytes(line);
  bytes += '\n';
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a listener that has closed into an EPIPE error; without it SIGPIPE could
    // end the whole process.
    ssize_t count = ::send(socket.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{socket.get(), POLLOUT, 0};
      // The limit covers one wait for buffer space and starts anew after each partial send.
      if (::poll(&ready, 1, SEND_TIMEOUT_MS) == 1) continue;
    }
    return false;
  }
  return true;
}

}  // namespace qel::desktop
