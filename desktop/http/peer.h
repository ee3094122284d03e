#pragma once
// Who holds the other end of a connection, as far as this machine can tell: the service's own
// account, another account of this machine, or, where the kernel cannot name an account (a node
// on the private overlay), the remote address. A port that other accounts and other nodes can
// reach is shared fairly by counting what each of them holds.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "desktop/http/socket_diagnostics.h"
#include "desktop/http/tcp_tables.h"

namespace qel::desktop {

struct Peer {
  bool own_account = false;
  // "account <uid>" or "address <ip>"; empty for the own account.
  std::string key;
};

// What telling peers apart reads, each kept open from the start, so that telling a peer apart
// never needs a new descriptor: the service's connections may hold all but the last few. One
// thread at a time.
struct PeerLookup {
  KernelSocketDiagnostics diagnostics;
  TcpTables tables;
};

// Tells the peers of `connected_fds` apart and calls `told` with each one's index and peer as
// soon as it is known: at once where the kernel's socket diagnostics name it, otherwise as one
// pass over the kernel's socket tables, made for all such connections together, reaches its row,
// so that a connection waits neither for the others' look-ups nor for the rest of the pass.
// Blocking: it may read the kernel's socket tables. Never call it on an I/O thread.
void identify_peers(std::span<const int> connected_fds, uid_t own_account, PeerLookup& lookup,
                    const std::function<void(std::size_t index, Peer peer)>& told);

}  // namespace qel::desktop
