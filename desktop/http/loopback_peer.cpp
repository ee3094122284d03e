#include "desktop/http/loopback_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

namespace qel::desktop {
namespace {

bool ipv4_mapped(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 &&
         IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

// ::ffff:a.b.c.d as the IPv4 address a.b.c.d, same port.
sockaddr_storage unmapped(const sockaddr_storage& address) {
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  sockaddr_storage out{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  v4.sin_family = AF_INET;
  v4.sin_port = v6.sin6_port;
  std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], sizeof v4.sin_addr);
  return out;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(int connected_fd) {
  KernelSocketDiagnostics kernel;
  return loopback_peer_uid(connected_fd, kernel);
}

std::optional<uid_t> loopback_peer_uid(int connected_fd, SocketDiagnostics& diagnostics) {
  DiagnosedPeer diagnosed = diagnose_loopback_peer(connected_fd, diagnostics);
  if (!diagnosed.needs_tables) return diagnosed.uid;
  return tcp_table_owners({&diagnosed.other_end, 1}).front();
}

DiagnosedPeer diagnose_loopback_peer(int connected_fd, SocketDiagnostics& diagnostics) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mine_length = sizeof mine, theirs_length = sizeof theirs;
  if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0 ||
      ::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0 ||
      (theirs.ss_family != AF_INET && theirs.ss_family != AF_INET6)) {
    return {};
  }
  // An IPv6 socket with an IPv4 peer: the kernel files the connection with IPv4 ones, and the
  // other end may well be an IPv4 socket, or an IPv4 listener.
  if (ipv4_mapped(mine) && ipv4_mapped(theirs)) {
    mine = unmapped(mine);
    theirs = unmapped(theirs);
  }
  const DiagnosedPeer ask_the_tables{.needs_tables = true, .other_end = {theirs, mine}};
  SocketReport other_end = diagnostics.describe(theirs, mine);
  if (other_end.kind == SocketReport::Kind::not_found) {
    // A kernel without diagnostics for TCP says the same of every socket; our own end, which
    // lives as long as we hold it, tells that kernel from a peer that has gone.
    if (diagnostics.describe(mine, theirs).kind == SocketReport::Kind::found) return {};
    return ask_the_tables;
  }
  if (other_end.kind == SocketReport::Kind::no_answer) return ask_the_tables;
  if (other_end.state == TCP_ESTABLISHED) return {.uid = other_end.uid};
  // A connection still in the listener's queue is the listener's, which the diagnostics name
  // only on the listener itself; a side that has already closed names nobody (a time-wait entry
  // says uid 0 whoever held it).
  if (other_end.state != TCP_SYN_RECV) return {};
  sockaddr_storage anyone{};
  anyone.ss_family = theirs.ss_family;
  SocketReport listener = diagnostics.describe(theirs, anyone);
  if (listener.kind != SocketReport::Kind::found || listener.state != TCP_LISTEN) return {};
  return {.uid = listener.uid};
}

}  // namespace qel::desktop
