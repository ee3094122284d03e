#pragma once
// Giving the memory that the allocator holds free back to the system. The allocator keeps what
// its arenas freed for later use, so a burst of work would otherwise leave the service as large
// as at its peak for good.

#include <cstddef>
#include <optional>

namespace qel::desktop {

// The free memory that each arena keeps at its top while the service serves, rather than give it
// back as each large block is freed (the replies of a hundred kilobytes that reads of frames make
// one after another) and fault it in again for the next: giving it back, with the calls that
// drop the pages from every core's view, cost such replies several times their CPU.
inline constexpr std::size_t TOP_PAD_WHILE_SERVING = 512 * 1024;

// Walks every arena, each under its own lock: call it once a burst is over, never per request.
void give_back_free_memory();

// Around the trim after a burst: no arena keeps a pad at its top from keep_no_top_pad() until
// keep_a_top_pad() (of TOP_PAD_WHILE_SERVING, as the service starts). The trim gives back the top
// of the main arena only; another arena gives back its top as large blocks are freed in it, down to
// the pad, so each thread whose arena is to give its top back calls give_back_this_threads_top() in
// between.
void keep_no_top_pad();
void keep_a_top_pad();
void give_back_this_threads_top();

// What the process holds resident beyond what its allocator has handed out, in bytes: memory a
// trim may give back, besides the code, stacks and libraries, which stay much the same. None when
// it cannot be told (no descriptor left to read it). Walks every arena as a trim does, but gives
// nothing back and touches no page.
std::optional<std::size_t> resident_beyond_allocated();

}  // namespace qel::desktop
