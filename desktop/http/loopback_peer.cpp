#include "desktop/http/loopback_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qel::desktop {
namespace {

// What the kernel's socket diagnostics said of one socket.
struct Diagnosis {
  enum class Kind { found, absent, unavailable } kind = Kind::unavailable;
  int state = 0;
  uid_t uid = 0;
};

void put_address(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    port = v4.sin_port;
    std::memcpy(words, &v4.sin_addr, sizeof v4.sin_addr);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = v6.sin6_port;
    std::memcpy(words, &v6.sin6_addr, sizeof v6.sin6_addr);
  }
}

// The TCP socket whose own address is `own` and whose peer is `peer` (a zero peer finds the
// listener on `own`), looked up by the kernel at once: the text tables list every socket of the
// machine, and a flood of connections would make each look-up slow.
Diagnosis diagnose(const sockaddr_storage& own, const sockaddr_storage& peer) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(own.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  put_address(own, request.body.id.idiag_sport, request.body.id.idiag_src);
  put_address(peer, request.body.id.idiag_dport, request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  int channel = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (channel < 0) return {};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char answer[8192];
  ssize_t got = -1;
  if (::sendto(channel, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
    // The kernel answers within the send; an answer that is not there is no answer.
    got = ::recv(channel, answer, sizeof answer, MSG_DONTWAIT);
  }
  ::close(channel);
  if (got <= 0) return {};
  auto* message = reinterpret_cast<nlmsghdr*>(answer);
  int left = static_cast<int>(got);
  for (; NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
    if (message->nlmsg_type == NLMSG_ERROR) {
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      if (error->error == -ENOENT) return {.kind = Diagnosis::Kind::absent};
      return {};
    }
    if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      return {.kind = Diagnosis::Kind::found,
              .state = socket->idiag_state,
              .uid = static_cast<uid_t>(socket->idiag_uid)};
    }
  }
  return {};
}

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
  sockaddr_storage mine{}, theirs{};
  socklen_t mine_length = sizeof mine, theirs_length = sizeof theirs;
  if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0 ||
      ::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0 ||
      (theirs.ss_family != AF_INET && theirs.ss_family != AF_INET6)) {
    return std::nullopt;
  }
  Diagnosis other_end = diagnose(theirs, mine);
  if (other_end.kind == Diagnosis::Kind::unavailable) return from_proc_table(mine, theirs);
  if (other_end.kind == Diagnosis::Kind::absent) return std::nullopt;
  if (other_end.state == TCP_ESTABLISHED) return other_end.uid;
  // A connection still in the listener's queue is the listener's, which the diagnostics name
  // only on the listener itself; a side that has already closed names nobody (a time-wait entry
  // says uid 0 whoever held it).
  if (other_end.state != TCP_SYN_RECV) return std::nullopt;
  sockaddr_storage anyone{};
  anyone.ss_family = theirs.ss_family;
  Diagnosis listener = diagnose(theirs, anyone);
  if (listener.kind != Diagnosis::Kind::found || listener.state != TCP_LISTEN) return std::nullopt;
  return listener.uid;
}

}  // namespace qel::desktop
