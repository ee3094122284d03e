#pragma once
// Which user holds the other end of a loopback TCP connection, from /proc/net/tcp and tcp6: the
// row whose local address is the connection's peer and whose remote address is its own end.

#include <optional>
#include <sys/types.h>

namespace qel::desktop::vesk {

// The uid of the process side that accepted `connected_fd`'s connection; none when the row
// cannot be found or that side has already closed.
std::optional<uid_t> loopback_peer_uid(int connected_fd);

}  // namespace qel::desktop::vesk
