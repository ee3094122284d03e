#include "desktop/http/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "desktop/http/loopback_peer.h"

namespace qel::desktop {
namespace {

// The remote address as text; empty when the connection has no peer any more.
std::string remote_address(int connected_fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                sizeof text);
  }
  return text;
}

}  // namespace

Peer identify_peer(int connected_fd, uid_t own_account) {
  if (auto account = loopback_peer_uid(connected_fd)) {
    if (*account == own_account) return {.own_account = true};
    return {.key = "account " + std::to_string(*account)};
  }
  return {.key = "address " + remote_address(connected_fd)};
}

}  // namespace qel::desktop
