#pragma once
// A thread's allocator arena. glibc gives a thread its arena at the thread's first allocation: an
// arena of its own while the process has fewer than its limit of them (or one that an ended thread
// left), else a share of one in use. A thread that serves as long as the service runs takes its
// arena as it starts, before threads that come and go can take the last ones.

namespace qel::desktop {

void take_an_arena_now();

}  // namespace qel::desktop
