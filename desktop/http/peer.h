#pragma once
// Who holds the other end of a connection, as far as this machine can tell: the service's own
// account, another account of this machine, or, where the kernel cannot name an account (a node
// on the private overlay), the remote address. A port that other accounts and other nodes can
// reach is shared fairly by counting what each of them holds.

#include <sys/types.h>

#include <string>

namespace qel::desktop {

struct Peer {
  bool own_account = false;
  // "account <uid>" or "address <ip>"; empty for the own account.
  std::string key;
};

// Blocking: it may read the kernel's socket tables. Never call it on an I/O thread.
Peer identify_peer(int connected_fd, uid_t own_account);

}  // namespace qel::desktop
