#include "desktop/http/burst_trim.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "desktop/http/each_thread.h"
#include "desktop/http/free_memory.h"
#include "desktop/http/thread_cache.h"

namespace qel::desktop {
namespace {

// As often as the pool's threads may trim: a trim walks every arena, each under its lock.
constexpr auto TRIM_AFTER = std::chrono::seconds(2);

struct TakenBlocks {
  std::mutex mutex;
  CachedBlocks blocks;
};

}  // namespace

bool TrimWorth::worth(std::optional<std::size_t> held_now) const {
  return !held_now || !after_last_ || *held_now > *after_last_ + GROWN_BY;
}

BurstTrim::BurstTrim(boost::asio::io_context& io, std::size_t io_threads, BlockingPool& pool)
    : io_(io),
      io_threads_(io_threads),
      pool_(pool),
      strand_(boost::asio::make_strand(io)),
      timer_(strand_) {}

void BurstTrim::ended() {
  if (due_.load(std::memory_order_relaxed) || due_.exchange(true)) return;
  boost::asio::post(strand_, [this] {
    timer_.expires_after(TRIM_AFTER);
    timer_.async_wait(boost::asio::bind_executor(strand_, [this](boost::system::error_code error) {
      if (error) return;
      // Ends noted from here on may come after this trim and call for one more.
      due_ = false;
      trim_if_worth_it();
    }));
  });
}

// The look at the memory walks every arena: on the pool, as the trim itself. A trim not worth
// its while still has the arenas of the I/O threads and of this one give back their pads, which
// costs no walk: otherwise the pads that a load grew stay for good once it is over.
void BurstTrim::trim_if_worth_it() {
  try {
    pool_.submit([this] {
      const auto held = resident_beyond_allocated();
      bool worth = false;
      {
        const std::lock_guard lock(worth_mutex_);
        worth = worth_.worth(held);
      }
      if (worth) {
        empty_caches_then_trim();
        return;
      }
      give_back_this_threads_top();
      run_on_each_thread(io_, io_threads_, give_back_this_threads_top, [] {});
    });
  } catch (...) {
    // No thread for it: the next end's trim looks again.
  }
}

// The I/O threads freed most of what the burst's connections held, and each cached the last of
// it; the admission threads, which hold little, keep theirs. Each I/O thread's arena, and the
// trimming thread's, give back the pad at their top too, which they keep while serving.
void BurstTrim::empty_caches_then_trim() {
  auto taken = std::make_shared<TakenBlocks>();
  auto no_pad = std::make_shared<NoTopPad>();
  run_on_each_thread(
      io_, io_threads_,
      [taken] {
        give_back_this_threads_top();
        try {
          CachedBlocks mine = CachedBlocks::take_this_threads();
          const std::lock_guard lock(taken->mutex);
          taken->blocks.add(std::move(mine));
        } catch (...) {
          // Out of memory: this thread keeps its cache until the next trim.
        }
      },
      [this, taken, no_pad] {
        try {
          pool_.submit([this, taken, no_pad]() mutable {
            taken->blocks.free_uncached();
            give_back_free_memory();
            give_back_this_threads_top();
            no_pad.reset();
            const auto held = resident_beyond_allocated();
            const std::lock_guard lock(worth_mutex_);
            worth_.trimmed(held);
          });
        } catch (...) {
          // No thread for it: the next burst's trim gives this one's memory back too.
        }
      });
}

}  // namespace qel::desktop
