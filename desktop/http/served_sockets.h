#pragma once
// What a stopping service gives up at once: the connections it accepted and its listening
// address. A thread that the kernel holds (a read on a file system that never answers) can keep
// the process from ending for as long as that read lasts, and its descriptors with it; without
// this a new service could not listen on the same address until then.

namespace qel::desktop {

// Shuts down, both ways, every socket of this process whose local address is the listener's:
// the connections it accepted (the service's own calls to others have addresses of their own).
// Shutting down frees no descriptor number, so a descriptor closed and reused meanwhile by
// another thread is never touched. The listener itself is left to its owner to close.
void shut_down_accepted_connections(int listener_fd);

}  // namespace qel::desktop
