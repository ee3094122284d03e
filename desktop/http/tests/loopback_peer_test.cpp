// The account at the other end of a loopback connection, on real sockets of this account and of
// another one, as the kernel's socket diagnostics tell it and as the text tables tell it where a
// kernel has no diagnostics.
#include "desktop/http/loopback_peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "desktop/storage/private_file.h"

namespace qel::desktop {
namespace {

constexpr uid_t OTHER = 65534;

// A kernel without a diagnostics channel at all.
class NoChannel final : public SocketDiagnostics {
 public:
  SocketReport describe(const sockaddr_storage&, const sockaddr_storage&) override { return {}; }
};

// A kernel whose diagnostics have no handler for TCP (the module is not loaded): it answers
// every question as it answers one about a socket that does not exist.
class NoTcpDiagnostics final : public SocketDiagnostics {
 public:
  SocketReport describe(const sockaddr_storage&, const sockaddr_storage&) override {
    return {.kind = SocketReport::Kind::not_found};
  }
};

// A TCP socket of `family` made by a child running as `uid` and handed back: the kernel names
// the account that made a socket as its owner, whoever holds it afterwards.
OwnedDescriptor socket_of(uid_t uid, int family) {
  if (uid == ::geteuid()) return OwnedDescriptor(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return OwnedDescriptor();
  OwnedDescriptor mine(pair[0]), theirs(pair[1]);
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(1);
    }
    int made = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &made, sizeof made);
    ::_exit(made >= 0 && ::sendmsg(theirs.get(), &message, 0) == 1 ? 0 : 1);
  }
  theirs.close();
  int received = -1;
  if (child > 0 && ::recvmsg(mine.get(), &message, MSG_CMSG_CLOEXEC) == 1) {
    if (cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&received, CMSG_DATA(header), sizeof received);
    }
  }
  if (child > 0) ::waitpid(child, nullptr, 0);
  return OwnedDescriptor(received);
}

sockaddr_storage address_of(int family, const char* text, int port) {
  sockaddr_storage address{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, text, &v4.sin_addr);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, text, &v6.sin6_addr);
  }
  return address;
}

int port_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// How the two ends are addressed.
struct Shape {
  const char* name;
  int listener_family;
  const char* listener_address;
  int client_family;
  const char* client_target;
};
const Shape SHAPES[] = {
    {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
    {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
    // The listener's end is IPv4-mapped, the client's a plain IPv4 socket.
    {"IPv4 client of a mapped listener", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
    // The client's end is IPv4-mapped, the listener a plain IPv4 socket.
    {"mapped client of an IPv4 listener", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
};

enum class Situation {
  connected,  // looked at from the accepted end: the client's account
  queued,     // looked at from the client before the listener accepts: the listener's account
  held_back,  // the same, the handshake's last step held by the listener until data comes
  closed,     // the client has closed: nobody's
};

struct Case {
  const char* name;
  Situation situation;
  uid_t account;  // who made the socket at the other end
  std::optional<uid_t> expected;
};
const Case CASES[] = {
    {"own account", Situation::connected, 0, 0},
    {"other account", Situation::connected, OTHER, OTHER},
    {"other account's listener, not yet accepted", Situation::queued, OTHER, OTHER},
    {"other account's listener, handshake held", Situation::held_back, OTHER, OTHER},
    {"other account's client, closed", Situation::closed, OTHER, std::nullopt},
};

// The sockets of one case, kept until every case has been looked at.
struct Kept {
  std::string name;
  OwnedDescriptor listener, client, accepted;
  int looked_at;
  std::optional<uid_t> expected;
};

TEST(LoopbackPeer, NamesTheOtherEndsAccountFromEverySource) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's sockets need root";
  NoChannel no_channel;
  NoTcpDiagnostics no_tcp_diagnostics;
  struct Kernel {
    const char* name;
    SocketDiagnostics& diagnostics;
  } kernels_without[] = {{"no diagnostics channel", no_channel},
                         {"no TCP diagnostics", no_tcp_diagnostics}};
  std::vector<Kept> kept;

  for (const Shape& shape : SHAPES) {
    for (const Case& row : CASES) {
      SCOPED_TRACE(std::string(shape.name) + ", " + row.name);
      bool listener_is_theirs =
          row.situation == Situation::queued || row.situation == Situation::held_back;
      OwnedDescriptor listener =
          listener_is_theirs
              ? socket_of(row.account, shape.listener_family)
              : OwnedDescriptor(::socket(shape.listener_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_GE(listener.get(), 0);
      int off = 0, hold_seconds = 600;
      if (shape.listener_family == AF_INET6) {
        ASSERT_EQ(::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
      }
      if (row.situation == Situation::held_back) {
        ASSERT_EQ(::setsockopt(listener.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &hold_seconds,
                               sizeof hold_seconds),
                  0);
      }
      sockaddr_storage bound = address_of(shape.listener_family, shape.listener_address, 0);
      ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
      ASSERT_EQ(::listen(listener.get(), 8), 0);

      OwnedDescriptor client =
          listener_is_theirs
              ? OwnedDescriptor(::socket(shape.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0))
              : socket_of(row.account, shape.client_family);
      ASSERT_GE(client.get(), 0);
      sockaddr_storage target =
          address_of(shape.client_family, shape.client_target, port_of(listener.get()));
      ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0)
          << std::strerror(errno);

      OwnedDescriptor accepted(
          listener_is_theirs ? -1 : ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(listener_is_theirs || accepted.get() >= 0);
      int looked_at = listener_is_theirs ? client.get() : accepted.get();
      if (row.situation == Situation::closed) {
        client.close();
        // The client's end has gone once its end of stream has arrived here.
        timeval patience{60, 0};
        ::setsockopt(accepted.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        char byte;
        ASSERT_EQ(::recv(accepted.get(), &byte, 1, 0), 0);
      }

      EXPECT_EQ(loopback_peer_uid(looked_at), row.expected) << "kernel diagnostics";
      for (Kernel& kernel : kernels_without) {
        EXPECT_EQ(loopback_peer_uid(looked_at, kernel.diagnostics), row.expected) << kernel.name;
      }
      kept.push_back({std::string(shape.name) + ", " + row.name, std::move(listener),
                      std::move(client), std::move(accepted), looked_at, row.expected});
    }
  }

  // One pass over the tables answers every case at once, each with its own answer.
  std::vector<SocketPair> other_ends;
  for (const Kept& one : kept) {
    DiagnosedPeer diagnosed = diagnose_loopback_peer(one.looked_at, no_channel);
    ASSERT_TRUE(diagnosed.needs_tables) << one.name;
    other_ends.push_back(diagnosed.other_end);
  }
  const std::vector<std::optional<uid_t>> owners = tcp_table_owners(other_ends);
  ASSERT_EQ(owners.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(owners[i], kept[i].expected) << kept[i].name << ", all at once";
  }
}

}  // namespace
}  // namespace qel::desktop
