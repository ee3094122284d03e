// Taken connections that deliver are counted from every I/O thread at once: one thread's begin
// ends another thread's delivery while that one reports progress or gives it back. Each is ended
// at most once, and every count comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "desktop/http/taken_connection.h"

namespace qel::desktop {
namespace {

TEST(TakenDeliveriesConcurrent, EveryCountComesBackWhileThreadsEndEachOthers) {
  constexpr std::size_t kLimit = 8;
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kEach = 2000;
  TakenDeliveries deliveries(kLimit);
  std::vector<std::atomic<int>> ended(kThreads * kEach);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::deque<TakenDeliveries::Delivery> held;
      for (std::size_t i = 0; i < kEach; ++i) {
        const std::size_t number = t * kEach + i;
        held.push_back(
            deliveries.begin(TakenDeliveries::Clock::now(), [&ended, number] { ++ended[number]; }));
        for (auto& delivery : held) delivery.progressed(TakenDeliveries::Clock::now());
        // Each thread keeps a few under way, and gives back the oldest (or lets it go).
        if (held.size() > 3) {
          if (i % 2 == 0) held.front().leave();
          held.pop_front();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& times : ended) ASSERT_LE(times.load(), 1);

  // All given back: as many as the limit fit again, and one more ends only one of them.
  std::vector<int> fresh(kLimit + 1);
  std::vector<TakenDeliveries::Delivery> counted;
  for (std::size_t i = 0; i <= kLimit; ++i) {
    counted.push_back(deliveries.begin(TakenDeliveries::Clock::now(), [&fresh, i] { ++fresh[i]; }));
  }
  int ended_fresh = 0;
  for (int times : fresh) ended_fresh += times;
  EXPECT_EQ(ended_fresh, 1) << "a count did not come back";
}

}  // namespace
}  // namespace qel::desktop
