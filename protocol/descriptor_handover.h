#pragma once
// How a vault run's copy of its program travels from the desktop service through the session
// host's `new` to the keeper (`--program-fd N`): descriptor N is a socket that carries the copy,
// never the copy itself. A descriptor in a process's table can be opened through
// /proc/<pid>/fd by any program of the account until that process has made itself not
// dumpable, which a freshly started process has not yet done; one in flight in a socket is
// reachable through no /proc entry. So each process makes itself not dumpable first
// (close_proc_entries) and only then takes the copy out of its socket.

#include "protocol/result.h"

namespace qel::protocol {

// Makes the calling process not dumpable: its /proc entries (descriptors, environment, memory)
// become root's, closed to the other programs of the account, and it leaves no core dump. A
// program it starts is dumpable again.
Status close_proc_entries();

// A close-on-exec socket that already carries `fd` (a duplicate of it, in flight): the end to
// hand on as the receiver's descriptor, or the system's text.
Result<int> socket_carrying(int fd);

// The descriptor that `socket` carries, close-on-exec, taken without waiting: "no descriptor
// handed over" when the socket holds none.
Result<int> take_carried(int socket);

}  // namespace qel::protocol
