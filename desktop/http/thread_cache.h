#pragma once
// The small blocks that the allocator keeps for one thread. glibc keeps the last blocks a thread
// freed, up to 7 of each of 64 sizes (up to 1,032 bytes), for that thread's next allocations:
// nothing outside the thread gives them back, and a trim leaves them where they are. After a
// burst of connections they lie scattered among pages that are otherwise free, each keeping its
// page from the trim. A thread empties its cache by allocating from it; the blocks are then freed
// where no cache keeps them: on a thread that ends at once, whose cache the allocator empties as
// the thread ends.

#include <vector>

namespace qel::desktop {

class CachedBlocks {
 public:
  // Takes every block the calling thread's cache holds, which leaves that cache empty. Of a size
  // of which it holds fewer, blocks come from the allocator instead: they are freed with the rest.
  static CachedBlocks take_this_threads();

  CachedBlocks() = default;
  CachedBlocks(CachedBlocks&& other) noexcept;
  CachedBlocks& operator=(CachedBlocks&&) = delete;
  CachedBlocks(const CachedBlocks&) = delete;
  // Frees what it still holds, on the calling thread.
  ~CachedBlocks();

  void add(CachedBlocks&& other);
  // Frees them all on a thread of their own that ends at once, so that none stays in a cache
  // (on the calling thread when no thread can be started).
  void free_uncached();

 private:
  std::vector<void*> blocks_;
};

}  // namespace qel::desktop
