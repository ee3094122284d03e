#include "desktop/http/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qel::desktop {
namespace {

constexpr std::string_view ESTABLISHED = "01";
constexpr std::string_view SYN_RECEIVED = "03";

// "0100007F:1F91": the address words as the kernel prints them (each 32-bit word in host
// order), then the port.
std::string proc_form(const sockaddr_storage& address) {
  char text[64];
  std::string out;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::uint32_t word = 0;
    std::memcpy(&word, &v4.sin_addr, 4);
    std::snprintf(text, sizeof text, "%08X:%04X", word, ntohs(v4.sin_port));
    return text;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const char*>(&v6.sin6_addr) + 4 * i, 4);
    std::snprintf(text, sizeof text, "%08X", word);
    out += text;
  }
  std::snprintf(text, sizeof text, ":%04X", ntohs(v6.sin6_port));
  return out + text;
}

// The same from /proc/net/tcp or tcp6, for a system without socket diagnostics.
std::optional<uid_t> from_proc_table(const sockaddr_storage& mine, const sockaddr_storage& theirs) {
  const std::string local = proc_form(theirs), remote = proc_form(mine);
  const char* table = theirs.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream rows(table);
  std::string line;
  std::getline(rows, line);  // the header
  while (std::getline(rows, line)) {
    std::istringstream fields(line);
    std::string slot, row_local, row_remote, state, queues, timer, retransmits;
    uid_t uid = 0;
    if (!(fields >> slot >> row_local >> row_remote >> state >> queues >> timer >> retransmits >>
          uid)) {
      continue;
    }
    if (row_local != local || row_remote != remote) continue;
    // A side that has already closed may be a time-wait entry, which the kernel prints as uid 0
    // whoever held it: only a live connection names its owner.
    if (state != ESTABLISHED && state != SYN_RECEIVED) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(int connected_fd) {
  return loopback_peer_uid(connected_fd, kernel_socket_diagnostics());
}

std::optional<uid_t> loopback_peer_uid(int connected_fd, SocketDiagnostics& diagnostics) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mine_length = sizeof mine, theirs_length = sizeof theirs;
  if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0 ||
      ::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0 ||
      (theirs.ss_family != AF_INET && theirs.ss_family != AF_INET6)) {
    return std::nullopt;
  }
  SocketReport other_end = diagnostics.describe(theirs, mine);
  if (other_end.kind == SocketReport::Kind::no_answer) return from_proc_table(mine, theirs);
  if (other_end.kind == SocketReport::Kind::not_found) return std::nullopt;
  if (other_end.state == TCP_ESTABLISHED) return other_end.uid;
  // A connection still in the listener's queue is the listener's, which the diagnostics name
  // only on the listener itself; a side that has already closed names nobody (a time-wait entry
  // says uid 0 whoever held it).
  if (other_end.state != TCP_SYN_RECV) return std::nullopt;
  sockaddr_storage anyone{};
  anyone.ss_family = theirs.ss_family;
  SocketReport listener = diagnostics.describe(theirs, anyone);
  if (listener.kind != SocketReport::Kind::found || listener.state != TCP_LISTEN)
    return std::nullopt;
  return listener.uid;
}

}  // namespace qel::desktop
