/*
 * Plays the far end of a connection over real sockets, so that callers go through their own
 * connect, send and read paths. A FakePeer listens before its constructor returns, then one thread
 * of its own serves connections in turn until the destructor stops it. That thread and the test
 * share the recorded requests under a mutex and the stop flag as an atomic.
 */
#include "desktop/peers/tests/support/host_read_fakes.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace qel::desktop::host_read_test {
namespace {

// Reads until the end of the head, plus the body its Content-Length announces.
std::string read_request(int fd) {
  std::string request;
  std::vector<char> buffer(65'536);
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = request.find("\r\n\r\n");
      // The position must lie before the end of the head, so the same words inside a body are not
      // taken for the header; 16 is the length of "Content-Length: ".
      std::size_t at = request.find("Content-Length: ");
      if (at != std::string::npos && at < head_end)
        length = std::stoul(request.substr(at + 16, 20));
    }
    // With the blank line found at 100 and a length of 20, the request is complete at 100 + 4 + 20
    // = 124 bytes.
    if (head_end != std::string::npos && request.size() >= head_end + 4 + length) return request;
    pollfd waiting{fd, POLLIN, 0};
    // Each wait is bounded, so a stalled client yields a partial request instead of holding the
    // thread, and with it the destructor's join.
    if (::poll(&waiting, 1, 5000) != 1) return request;
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) return request;
    request.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// A listening loopback TCP socket at an ephemeral port.
int listen_loopback(int family, int backlog, int& port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  }
  ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  // The port was left at 0 for bind, so the kernel chose one, and getsockname has just written it
  // into storage.
  port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                                  : reinterpret_cast<sockaddr_in&>(storage).sin_port);
  ::listen(fd, backlog);
  return fd;
}

}  // namespace

FakePeer::FakePeer(const std::filesystem::path& path, std::string reply)
    : reply_(std::move(reply)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 16);
  // Clients may connect before the thread runs; the backlog holds them.
  thread_ = std::thread([this] { serve(); });
}

FakePeer::FakePeer(std::string reply, int family) : reply_(std::move(reply)) {
  listener_ = listen_loopback(family, 16, port_);
  thread_ = std::thread([this] { serve(); });
}

FakePeer::~FakePeer() {
  // The order matters: join first, so that serve() never polls a closed descriptor. An idle thread
  // notices the flag within about 50 ms.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> FakePeer::requests() {
  std::lock_guard hold(mutex_);
  return requests_;
}

void FakePeer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) != 1) continue;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string request = read_request(connection);
    {
      // Recorded before the reply goes out, so a client that has its answer will find its request
      // in requests().
      std::lock_guard hold(mutex_);
      requests_.push_back(std::move(request));
    }
    std::string_view rest = reply_;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
      // would end the test process.
      ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::close(connection);
  }
}

// The kernel completes handshakes for the backlog, so connecting works without any accept.
SilentPeer::SilentPeer() { listener_ = listen_loopback(AF_INET, 256, port_); }

SilentPeer::~SilentPeer() { ::close(listener_); }

int unused_port() {
  int port = 0;
  ::close(listen_loopback(AF_INET, 1, port));
  return port;
}

}  // namespace qel::desktop::host_read_test
