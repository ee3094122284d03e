#pragma once
// Giving the memory that the allocator holds free back to the system. The allocator keeps what
// its arenas freed for later use, so a burst of work would otherwise leave the service as large
// as at its peak for good.

#include <cstddef>
#include <optional>

namespace qel::desktop {

// Walks every arena, each under its own lock: call it once a burst is over, never per request.
void give_back_free_memory();

// What the process holds resident beyond what its allocator has handed out, in bytes: memory a
// trim may give back, besides the code, stacks and libraries, which stay much the same. None when
// it cannot be told (no descriptor left to read it). Walks every arena as a trim does, but gives
// nothing back and touches no page.
std::optional<std::size_t> resident_beyond_allocated();

}  // namespace qel::desktop
