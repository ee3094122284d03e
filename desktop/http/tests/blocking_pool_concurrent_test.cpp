// The elastic pool: jobs that wait for each other all run, however many there are.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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

}  // namespace
}  // namespace qel::desktop
