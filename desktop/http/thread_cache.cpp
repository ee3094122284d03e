#include "desktop/http/thread_cache.h"

#include <cstdlib>
#include <thread>

namespace qel::desktop {
namespace {

// The sizes glibc caches per thread: requests of 24 + 16 k bytes for k from 0 to 63 fall into
// its 64 bins, 7 blocks each by default.
constexpr std::size_t SMALLEST = 24;
constexpr std::size_t LARGEST = 1032;
constexpr std::size_t STEP = 16;
constexpr std::size_t EACH = 7;
constexpr std::size_t BLOCKS = ((LARGEST - SMALLEST) / STEP + 1) * EACH;

void free_all(const std::vector<void*>& blocks) {
  for (void* block : blocks) std::free(block);
}

}  // namespace

CachedBlocks CachedBlocks::take_this_threads() {
  CachedBlocks taken;
  // Reserved first: too large for the cache, it takes nothing from it and puts nothing back.
  taken.blocks_.reserve(BLOCKS);
  for (std::size_t size = SMALLEST; size <= LARGEST; size += STEP) {
    for (std::size_t i = 0; i < EACH; ++i) taken.blocks_.push_back(std::malloc(size));
  }
  return taken;
}

CachedBlocks::CachedBlocks(CachedBlocks&& other) noexcept : blocks_(std::move(other.blocks_)) {}

CachedBlocks::~CachedBlocks() { free_all(blocks_); }

void CachedBlocks::add(CachedBlocks&& other) {
  blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
  other.blocks_.clear();
}

void CachedBlocks::free_uncached() {
  try {
    std::thread([this] { free_all(blocks_); }).join();
  } catch (...) {
    // No thread could be started: the destructor frees them here.
    return;
  }
  blocks_.clear();
}

}  // namespace qel::desktop
