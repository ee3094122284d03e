#pragma once
// Which user holds the other end of a loopback TCP connection: the kernel's socket diagnostics
// name the owner of the socket whose own address is the connection's peer and whose peer is its
// own end. A loopback port is open to every account of the machine, and this tells them apart.
// Where the kernel has no diagnostics for TCP, the text tables /proc/net/tcp{,6} answer instead;
// a pass over them takes time that grows with the machine's connections, so the look-up is for
// threads that may wait, and one that has many connections to tell apart asks the diagnostics
// for each and then makes one pass over the tables for all that they could not answer.

#include <sys/types.h>

#include <optional>

#include "desktop/http/socket_diagnostics.h"
#include "desktop/http/tcp_tables.h"

namespace qel::desktop {

// The uid of the process side at the other end of `connected_fd`'s connection (for a
// connection still waiting in a listener's queue, the listener's); none when that end cannot be
// found, is not on this machine, or has already closed.
std::optional<uid_t> loopback_peer_uid(int connected_fd);
// The same, asking `diagnostics` in place of the running kernel's.
std::optional<uid_t> loopback_peer_uid(int connected_fd, SocketDiagnostics& diagnostics);

// What the diagnostics alone tell of one connection's other end: its account (or none), or that
// only the text tables can tell, and of which socket.
struct DiagnosedPeer {
  bool needs_tables = false;
  std::optional<uid_t> uid;
  SocketPair other_end;  // when the tables must tell
};
DiagnosedPeer diagnose_loopback_peer(int connected_fd, SocketDiagnostics& diagnostics);

}  // namespace qel::desktop
