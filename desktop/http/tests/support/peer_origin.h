#pragma once
// Where a test's client sits, as the service sees it: the account its sockets belong to, the
// network namespace they live in and the address they come from. Another account or namespace
// needs root.

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace qel::desktop::testing {

struct PeerOrigin {
  std::optional<uid_t> account;   // none: this process's own
  std::string network_namespace;  // the namespace's file (/run/netns/...); empty: this one
  std::string source;             // an IPv4 address to send from; empty: the system's choice
};

sockaddr_in ipv4_address(const std::string& address, int port = 0);

// A TCP socket from `source` (port 0: none bound) to `to`: connected, or still connecting when
// `wait` is false; -1 on failure. `receive_buffer`, when not zero, is asked for before connecting
// (the system's smallest where it is smaller), so that the peer's writes wait on a small window.
// System calls only, so a child may call it right after fork.
int open_connection(const sockaddr_in& to, const sockaddr_in& source, bool wait,
                    int receive_buffer = 0);

// Makes the calling process, just forked, take on `origin`: the namespace (its file opened as
// `namespace_fd` beforehand; -1 for none), then the account. System calls only.
bool become(const PeerOrigin& origin, int namespace_fd);

// A connected socket from `origin` to `address`:`port`, opened by a thread of its own that takes
// on the origin's namespace and account: the socket keeps them, this process does not.
int connect_from(const PeerOrigin& origin, const std::string& address, int port);

}  // namespace qel::desktop::testing
