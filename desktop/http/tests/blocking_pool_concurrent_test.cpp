// The elastic pool: jobs that wait for each other all run, however many there are; a thread
// that ends gives freed memory back before the pool may go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/http/blocking_pool.h"

namespace qel::desktop {
namespace {

TEST(BlockingPool, GrowsSoThatNoJobWaitsForABusyOne) {
  BlockingPool pool(std::chrono::milliseconds(50));
  constexpr int JOBS = 64;
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  std::atomic<int> finished{0};
  // Each job holds its thread until every job has started: a pool that did not grow would
  // never let the last ones in.
  for (int i = 0; i < JOBS; ++i) {
    pool.submit([&] {
      std::unique_lock lock(mutex);
      ++started;
      all_started.notify_all();
      all_started.wait(lock, [&] { return started == JOBS; });
      ++finished;
    });
  }
  pool.drain();
  EXPECT_EQ(finished.load(), JOBS);
}

TEST(BlockingPool, ReusesIdleThreadsAndEndsThemLater) {
  BlockingPool pool(std::chrono::milliseconds(20));
  std::atomic<int> done{0};
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 8; ++i) pool.submit([&] { ++done; });
    pool.drain();
  }
  EXPECT_EQ(done.load(), 24);
}

// A trim that waits to be let go and tells whether the pool was gone meanwhile. It keeps its
// state outside the pool: a trim that outlived its pool must not read freed memory to say so.
struct HeldTrim {
  std::mutex mutex;
  std::condition_variable changed;
  bool trimming = false, released = false, over = false;
  bool pool_gone = false, pool_gone_while_trimming = false;
};
HeldTrim held;

void held_trim() {
  std::unique_lock lock(held.mutex);
  held.trimming = true;
  held.changed.notify_all();
  held.changed.wait(lock, [] { return held.released; });
  held.pool_gone_while_trimming = held.pool_gone;
  held.over = true;
  held.changed.notify_all();
}

// The trim of a thread that ends runs before the thread counts itself out, so the pool's
// destructor, which waits for its threads, returns only once the trim is over: nothing of the
// pool runs after it is gone.
TEST(BlockingPool, GoesOnlyOnceTheTrimOfItsLastThreadIsOver) {
  auto pool = std::make_unique<BlockingPool>(std::chrono::milliseconds(20), held_trim);
  pool->submit([] {});
  pool->drain();
  std::unique_lock lock(held.mutex);
  held.changed.wait(lock, [] { return held.trimming; });
  std::thread destroy([&] {
    pool.reset();
    std::lock_guard gone(held.mutex);
    held.pool_gone = true;
    held.changed.notify_all();
  });
  // A destructor that does not wait returns at once; one that waits never returns before the
  // trim is over, however long this gives it.
  held.changed.wait_for(lock, std::chrono::seconds(1), [] { return held.pool_gone; });
  held.released = true;
  held.changed.notify_all();
  held.changed.wait(lock, [] { return held.over; });
  lock.unlock();
  destroy.join();
  EXPECT_FALSE(held.pool_gone_while_trimming);
}

}  // namespace
}  // namespace qel::desktop
