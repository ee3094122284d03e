#pragma once
// One thread of its own that runs short blocking jobs in the order they come: for work that must
// stay off the I/O threads and comes once per connection, where the elastic pool would start a
// thread for each job of a burst.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qel::desktop {

class JobThread {
 public:
  JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;
  // Finishes the running job; the queued ones are dropped unrun.
  ~JobThread();

  // How many jobs wait now, this one included.
  std::size_t submit(std::function<void()> job);
  // How many jobs wait now, the running one not included.
  std::size_t waiting();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable job_ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qel::desktop
