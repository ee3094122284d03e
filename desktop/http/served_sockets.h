#pragma once
// What a stopping service gives up at once: its listening address and the connections it
// accepted. A thread that the kernel holds (a read, or a look-up of a file's attributes, on a
// file system that never answers) can keep the process from ending for as long as that lasts, and
// its descriptors with it; without this a new service could not listen on the same address until
// then. Nothing here touches a file system: a descriptor of such a file would hold the stop too.

#include <sys/socket.h>

#include <optional>

namespace qel::desktop {

// The local address of a socket; none for any other descriptor.
std::optional<sockaddr_storage> local_address(int fd);

// Shuts down, both ways, every socket of this process whose local address is `listening`: the
// connections accepted on it (the service's own calls to others have addresses of their own).
// Shutting down frees no descriptor number, so a descriptor closed and reused meanwhile by
// another thread is never touched.
void shut_down_accepted_connections(const sockaddr_storage& listening);

}  // namespace qel::desktop
