#pragma once
// The service's stop, as the waits that must not hold it see it: a wait for a turn, for a
// keeper's answer or for a program's read waits on this token too, and ends at once when the
// service stops; every later one ends at once as well. What such a wait was waiting for may go
// on on a thread of its own, which the process's end ends.

#include <stop_token>

namespace qel::desktop {

std::stop_token service_stop();

// Called once serving has ended, before the running work is waited for.
void stop_service_waits();

}  // namespace qel::desktop
