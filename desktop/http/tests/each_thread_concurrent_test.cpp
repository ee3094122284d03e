// A task run on each thread of an I/O context: every thread takes one, and a thread held
// elsewhere keeps the others only for the meeting's bound.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "desktop/http/each_thread.h"

namespace qel::desktop {
namespace {

constexpr std::size_t THREADS = 6;

// An I/O context run by THREADS threads until it goes.
class RunningContext {
 public:
  RunningContext() {
    for (std::size_t i = 0; i < THREADS; ++i) {
      threads_.emplace_back([this] { io.run(); });
      ids.insert(threads_.back().get_id());
    }
  }
  ~RunningContext() {
    work_.reset();
    io.stop();
    for (auto& thread : threads_) thread.join();
  }

  boost::asio::io_context io;
  std::set<std::thread::id> ids;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io.get_executor()};
  std::vector<std::thread> threads_;
};

TEST(RunOnEachThread, EveryThreadTakesOneTaskThenTheLastRunsThen) {
  RunningContext context;
  std::mutex mutex;
  std::map<std::thread::id, int> tasks_of;
  std::promise<std::thread::id> then_ran;
  // A meeting no thread is too slow for: the tasks wait for each other whatever the machine.
  run_on_each_thread(
      context.io, THREADS,
      [&] {
        const std::lock_guard lock(mutex);
        ++tasks_of[std::this_thread::get_id()];
      },
      [&] { then_ran.set_value(std::this_thread::get_id()); }, std::chrono::minutes(5));
  const std::thread::id last = then_ran.get_future().get();

  const std::lock_guard lock(mutex);
  EXPECT_EQ(tasks_of.size(), THREADS);
  for (const auto& [id, count] : tasks_of) {
    EXPECT_TRUE(context.ids.contains(id));
    EXPECT_EQ(count, 1);
  }
  EXPECT_TRUE(context.ids.contains(last));
}

TEST(RunOnEachThread, AThreadHeldElsewhereKeepsTheOthersOnlyForTheBound) {
  RunningContext context;
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, released = false;
  boost::asio::post(context.io, [&] {
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }

  std::promise<int> then_ran;
  std::atomic<int> tasks{0};
  run_on_each_thread(
      context.io, THREADS, [&] { ++tasks; }, [&] { then_ran.set_value(tasks.load()); },
      std::chrono::milliseconds(20));
  // Every task runs, on the threads that are free, while the held one is still held.
  EXPECT_EQ(then_ran.get_future().get(), static_cast<int>(THREADS));

  const std::lock_guard lock(mutex);
  released = true;
  changed.notify_all();
}

}  // namespace
}  // namespace qel::desktop
