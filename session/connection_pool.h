#pragma once
// The threads that serve a keeper's connections. A connection is handed to an idle thread, or
// to a new one while fewer than the limit exist; a thread that has served its connection waits
// for the next instead of ending, so a round trip costs a hand-over and not a thread's start.
// The accept loop keeps at most `limit` connections open, so a queued job waits only for a
// thread that is just finishing.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qel::session {

class ConnectionPool {
 public:
  explicit ConnectionPool(std::size_t limit) : limit_(limit) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Queues the job. False when no thread exists and none can be started (the job is dropped).
  // The pool lives as long as the process: its threads are never joined.
  bool run(std::function<void()> job);

 private:
  void work();

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace qel::session
