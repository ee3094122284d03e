#include "desktop/http/socket_diagnostics.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace qel::desktop {
namespace {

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

int open_channel() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

// What one answer of the kernel says of the question numbered `sequence`; none when the answer
// is another question's.
std::optional<SocketReport> report_of(const char* answer, ssize_t got, unsigned sequence) {
  auto* message = reinterpret_cast<const nlmsghdr*>(answer);
  int left = static_cast<int>(got);
  for (; NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
    if (message->nlmsg_seq != sequence) return std::nullopt;
    if (message->nlmsg_type == NLMSG_ERROR) {
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return SocketReport{};
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      if (error->error == -ENOENT) return SocketReport{.kind = SocketReport::Kind::not_found};
      return SocketReport{};
    }
    if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      return SocketReport{.kind = SocketReport::Kind::found,
                          .state = socket->idiag_state,
                          .uid = static_cast<uid_t>(socket->idiag_uid)};
    }
  }
  return SocketReport{};
}

}  // namespace

KernelSocketDiagnostics::KernelSocketDiagnostics() : channel_(open_channel()) {}

KernelSocketDiagnostics::~KernelSocketDiagnostics() {
  if (channel_ >= 0) ::close(channel_);
}

// The kernel looks the socket up at once by its address pair: the text tables list every socket
// of the machine, and a flood of connections would make each look-up slow.
SocketReport KernelSocketDiagnostics::describe(const sockaddr_storage& own,
                                               const sockaddr_storage& peer) {
  if (channel_ < 0) channel_ = open_channel();
  if (channel_ < 0) return {};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++sequence_;
  request.body.sdiag_family = static_cast<__u8>(own.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  put_address(own, request.body.id.idiag_sport, request.body.id.idiag_src);
  put_address(peer, request.body.id.idiag_dport, request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(channel_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return {};
  }
  // The kernel answers within the send; an answer that is not there is no answer. Answers to
  // earlier questions that were not read (an interrupted read) come first and are passed over.
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    const ssize_t got = ::recv(channel_, answer, sizeof answer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    if (auto report = report_of(answer, got, sequence_)) return *report;
  }
}

}  // namespace qel::desktop
