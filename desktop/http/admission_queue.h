#pragma once
// Connections accepted and waiting to be admitted. The accept loop adds what it takes from the
// listener's queue; an admission thread that is free takes its share of all that wait and admits
// them together, so that work that costs as much for one connection as for many (a pass over the
// kernel's socket tables) is done once for all that came meanwhile, and the admissions keep pace
// with connections however fast they come.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::desktop {

class AdmissionQueue {
 public:
  // Admits the connections it is given; each is its to keep or close. Called with the number of
  // the thread that calls it (0 up to `threads`), so that each thread may keep what it uses.
  // Must not throw.
  using Admit = std::function<void(std::size_t thread, std::vector<int>& connections)>;

  AdmissionQueue(std::size_t threads, Admit admit);
  AdmissionQueue(const AdmissionQueue&) = delete;
  AdmissionQueue& operator=(const AdmissionQueue&) = delete;
  // Finishes the admissions under way; closes the connections that still wait.
  ~AdmissionQueue();

  void add(std::vector<int> connections);
  // Connections added and not yet admitted.
  std::size_t unadmitted();
  // Calls `then` once fewer than `count` are unadmitted: at once when that is so already, else
  // on the admission thread that brings them below. Dropped uncalled when the queue ends first.
  void when_fewer_than(std::size_t count, std::function<void()> then);

 private:
  struct Waiter {
    std::size_t count;
    std::function<void()> then;
  };

  void work(std::size_t thread);

  const Admit admit_;
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<int> waiting_;
  std::size_t admitting_ = 0;
  std::size_t idle_ = 0;  // threads waiting for connections
  std::vector<Waiter> waiters_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qel::desktop
