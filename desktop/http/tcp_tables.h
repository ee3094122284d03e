#pragma once
// The kernel's text tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6), for a kernel
// without socket diagnostics. A look-up reads the tables one row at a time up to the row it
// wants: its memory stays at one row whatever the number of sockets, while its time grows with
// them (tens of milliseconds with ten thousand), so it is for threads that may wait.

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace qel::desktop {

// The account of the socket whose own address is `own` and whose peer is `peer` (both of one
// family), while its connection is live: an established one, or one still in a listener's
// queue, which the tables name by the listener's account. None when no table lists it live: a
// side that has closed may linger as a time-wait entry, which names uid 0 whoever held it.
// An IPv4 pair is looked for among IPv4 sockets and then among IPv6 sockets, which list an
// IPv4 connection under IPv4-mapped addresses.
std::optional<uid_t> tcp_table_owner(const sockaddr_storage& own, const sockaddr_storage& peer);

}  // namespace qel::desktop
