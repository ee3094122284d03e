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
// The allocator's own pad (glibc's default), where the service has set none.
inline constexpr int DEFAULT_TOP_PAD = 128 * 1024;

// Walks every arena, each under its own lock: call it once a burst is over, never per request.
void give_back_free_memory();

// Each arena keeps a pad of TOP_PAD_WHILE_SERVING at its top from now on (as the service starts).
void keep_a_top_pad();

// No arena keeps a pad at its top while one of these lives (however many at once, on any thread);
// the pad comes back once the last is gone. The trim gives back the top of the main arena only;
// another arena gives back its top as large blocks are freed in it, down to the pad.
class NoTopPad {
 public:
  NoTopPad();
  ~NoTopPad();
  NoTopPad(const NoTopPad&) = delete;
  NoTopPad& operator=(const NoTopPad&) = delete;
};

// Gives back what lies free at the top of the calling thread's arena, its pad included: one block
// allocated and freed without a pad, no walk over the arenas. Cheap enough for every thread that
// goes idle: the pads of arenas whose threads serve nothing more stay with the process otherwise.
void give_back_this_threads_top();

// What the process holds resident beyond what its allocator has handed out, in bytes: memory a
// trim may give back, besides the code, stacks and libraries, which stay much the same. None when
// it cannot be told (no descriptor left to read it). Walks every arena as a trim does, but gives
// nothing back and touches no page.
std::optional<std::size_t> resident_beyond_allocated();

}  // namespace qel::desktop
