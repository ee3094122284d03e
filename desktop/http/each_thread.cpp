/*
 * Posts one handler per thread, all sharing a Meeting that they keep alive after the call has
 * returned. Each counts itself in, waits for the rest or the time-out, runs the task without the
 * lock and counts itself out.
 */
#include "desktop/http/each_thread.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace qel::desktop {
namespace {

struct Meeting {
  Meeting(std::size_t threads, std::function<void()> task, std::function<void()> then,
          std::chrono::milliseconds within)
      : threads(threads), task(std::move(task)), then(std::move(then)), within(within) {}

  const std::size_t threads;
  const std::function<void()> task;
  const std::function<void()> then;
  const std::chrono::milliseconds within;
  std::mutex mutex;
  std::condition_variable all_began;
  std::size_t began = 0;
  std::size_t ended = 0;
};

}  // namespace

void run_on_each_thread(boost::asio::io_context& io, std::size_t threads,
                        std::function<void()> task, std::function<void()> then,
                        std::chrono::milliseconds meet_within) {
  auto meeting = std::make_shared<Meeting>(threads, std::move(task), std::move(then), meet_within);
  for (std::size_t i = 0; i < threads; ++i) {
    boost::asio::post(io, [meeting] {
      {
        std::unique_lock lock(meeting->mutex);
        ++meeting->began;
        meeting->all_began.notify_all();
        // With 4 threads and one busy, three handlers wait out the time with began at 3 and go on;
        // the fourth, begun later, makes it 4 and passes at once.
        meeting->all_began.wait_for(lock, meeting->within,
                                    [&] { return meeting->began >= meeting->threads; });
      }
      meeting->task();
      bool last = false;
      {
        const std::lock_guard lock(meeting->mutex);
        // Counted and compared under one lock, so a single handler sees the total, when every task
        // has returned.
        last = ++meeting->ended == meeting->threads;
      }
      if (last) meeting->then();
    });
  }
}

}  // namespace qel::desktop
