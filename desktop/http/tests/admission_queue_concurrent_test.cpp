// Rooms for connections yet to be taken: takers at once never hold more than the count between
// them with what waits and what is being admitted, and a room given back unused wakes a waiter.
#include "desktop/http/admission_queue.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::desktop {
namespace {

// Admits by closing, once let go: until then, what it was given is being admitted.
class HeldAdmissions {
 public:
  HeldAdmissions()
      : queue(1, [this](std::vector<int>& connections) {
          std::unique_lock lock(mutex_);
          ++begun_;
          changed_.notify_all();
          changed_.wait(lock, [&] { return let_go_; });
          for (int fd : connections) ::close(fd);
        }) {}
  ~HeldAdmissions() { let_go(); }

  void wait_until_begun() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return begun_ > 0; });
  }
  void let_go() {
    const std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int begun_ = 0;
  bool let_go_ = false;

 public:
  // Last: its thread ends before the above goes.
  AdmissionQueue queue;
};

int a_connection() { return ::eventfd(0, EFD_CLOEXEC); }

TEST(AdmissionQueue, RoomsCountWithWhatWaitsAndAnUnusedOneWakesAWaiter) {
  HeldAdmissions admissions;
  AdmissionQueue& queue = admissions.queue;
  ASSERT_TRUE(queue.take_room(3));
  queue.fill_rooms({a_connection()}, 0);
  admissions.wait_until_begun();
  // One being admitted, two rooms: full.
  ASSERT_TRUE(queue.take_room(3));
  ASSERT_TRUE(queue.take_room(3));
  EXPECT_FALSE(queue.take_room(3));
  EXPECT_EQ(queue.unadmitted(), 3u);

  std::promise<void> woken;
  queue.when_fewer_than(3, [&] { woken.set_value(); });
  // Filling a room changes nothing; giving one back unused does, with nothing admitted meanwhile.
  queue.fill_rooms({a_connection()}, 0);
  EXPECT_EQ(queue.unadmitted(), 3u);
  queue.fill_rooms({}, 1);
  woken.get_future().get();
  EXPECT_EQ(queue.unadmitted(), 2u);
  admissions.let_go();
}

TEST(AdmissionQueue, TakersAtOnceNeverHoldMoreThanTheCount) {
  HeldAdmissions admissions;
  AdmissionQueue& queue = admissions.queue;
  constexpr std::size_t COUNT = 40;
  std::atomic<std::size_t> taken{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      std::vector<int> connections;
      while (connections.size() < 64 && queue.take_room(COUNT)) connections.push_back(a_connection());
      taken += connections.size();
      queue.fill_rooms(std::move(connections), 0);
    });
  }
  for (auto& taker : takers) taker.join();
  EXPECT_EQ(taken.load(), COUNT);
  EXPECT_EQ(queue.unadmitted(), COUNT);
  admissions.let_go();
}

}  // namespace
}  // namespace qel::desktop
