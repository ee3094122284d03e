#pragma once
// Giving the memory that the allocator holds free back to the system. The allocator keeps what
// its arenas freed for later use, so a burst of work would otherwise leave the service as large
// as at its peak for good.

namespace qel::desktop {

// Walks every arena, each under its own lock: call it once a burst is over, never per request.
void give_back_free_memory();

}  // namespace qel::desktop
