#pragma once
// The elastic pool on which handlers run their blocking work. A job never waits for a busy
// thread: an idle thread takes it, or a new one starts, because some exchanges legitimately
// hold a thread for a minute (long polls, transcription) and a fixed pool would starve every
// other route. Idle threads end after a while, and give back to the system what their burst
// freed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace qel::desktop {

class BlockingPool {
 public:
  // `trim` gives freed memory back (give_back_free_memory when none is given).
  explicit BlockingPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(10),
                        std::function<void()> trim = nullptr);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for the running jobs, and for every thread to end (a trim of its own included).
  ~BlockingPool();

  void submit(std::function<void()> job);

  // Waits until no job is queued or running.
  void drain();

 private:
  void work();

  std::mutex mutex_;
  // Idle threads wait for jobs here; one job wakes one thread.
  std::condition_variable job_ready_;
  // drain and the destructor wait here for the pool to fall quiet, so that finishing a job
  // does not wake every idle thread.
  std::condition_variable quiet_;
  std::deque<std::function<void()>> jobs_;
  std::chrono::milliseconds idle_limit_;
  const std::function<void()> trim_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  static constexpr std::chrono::seconds kTrimEvery{2};
  std::chrono::steady_clock::time_point last_trim_{};
};

}  // namespace qel::desktop
