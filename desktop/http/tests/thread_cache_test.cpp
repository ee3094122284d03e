// Blocks taken out of threads' allocator caches: taking them empties the thread's cache, and
// each block is freed once, wherever it goes (the sanitizers report a block freed twice or never).
#include "desktop/http/thread_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qel::desktop {
namespace {

TEST(CachedBlocks, TakingEmptiesTheThreadsCacheAndEveryBlockIsFreedOnce) {
  CachedBlocks all;
  std::thread([&] {
    // A new thread's cache is empty: these five are all it holds of their size.
    std::vector<void*> freed;
    for (int i = 0; i < 5; ++i) freed.push_back(std::malloc(100));
    for (void* block : freed) std::free(block);
    all.add(CachedBlocks::take_this_threads());
    // Had the cache kept one of them, the thread's next block of their size would be that one.
    void* next = std::malloc(100);
    EXPECT_EQ(std::find(freed.begin(), freed.end(), next), freed.end());
    std::free(next);
  }).join();
  std::thread([&] { all.add(CachedBlocks::take_this_threads()); }).join();
  const CachedBlocks this_threads = CachedBlocks::take_this_threads();
  all.free_uncached();
  // Both destructors run now: `all` must free nothing again, `this_threads` everything it holds.
}

}  // namespace
}  // namespace qel::desktop
