#include "desktop/http/tests/support/peer_origin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qel::desktop::testing {

sockaddr_in ipv4_address(const std::string& address, int port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!address.empty()) ::inet_pton(AF_INET, address.c_str(), &out.sin_addr);
  return out;
}

int open_connection(const sockaddr_in& to, const sockaddr_in& source, bool wait,
                    int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  if (receive_buffer != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (source.sin_addr.s_addr != 0 &&
      ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      (wait || errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool become(const PeerOrigin& origin, int namespace_fd) {
  if (namespace_fd >= 0 && ::setns(namespace_fd, CLONE_NEWNET) != 0) return false;
  if (!origin.account) return true;
  const uid_t account = *origin.account;
  return ::setgroups(0, nullptr) == 0 && ::setgid(account) == 0 && ::setuid(account) == 0;
}

int connect_from(const PeerOrigin& origin, const std::string& address, int port) {
  const sockaddr_in to = ipv4_address(address, port);
  const sockaddr_in source = ipv4_address(origin.source);
  int fd = -1;
  std::thread([&] {
    // Both belong to this thread alone: the namespace of a thread, and its credentials as the
    // kernel keeps them (the C library's setuid would change every thread's).
    if (!origin.network_namespace.empty()) {
      int space = ::open(origin.network_namespace.c_str(), O_RDONLY | O_CLOEXEC);
      bool entered = space >= 0 && ::setns(space, CLONE_NEWNET) == 0;
      if (space >= 0) ::close(space);
      if (!entered) return;
    }
    if (origin.account &&
        ::syscall(SYS_setresuid, *origin.account, *origin.account, *origin.account) != 0) {
      return;
    }
    fd = open_connection(to, source, true);
  }).join();
  return fd;
}

}  // namespace qel::desktop::testing
