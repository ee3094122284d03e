#pragma once
// Figures of a running process, as /proc/PID/status and /proc/PID/fd tell them, and the most
// one of them reaches while a test watches.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace qel::desktop::testing {

// Its resident memory in KiB, or -1.
long resident_kib(pid_t pid);
// How many threads it runs, or 0.
std::size_t thread_count(pid_t pid);
// How many descriptors it holds open, or 0.
std::size_t open_descriptors(pid_t pid);

// Asks `holds` until it says yes, the last time once `limit` has passed; whether it held. /proc
// tells of no change, so what it reads there is read again every `every`.
bool poll_until(const std::function<bool()>& holds, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(20));

// The most that `figure` (one of the above) reaches while this watches: /proc tells of no
// change, so it is looked at every 20 ms.
class MostWatch {
 public:
  explicit MostWatch(std::function<std::size_t()> figure);
  ~MostWatch();
  MostWatch(const MostWatch&) = delete;
  MostWatch& operator=(const MostWatch&) = delete;
  std::size_t most() const { return most_; }
  // Ends the watch; the most it saw.
  std::size_t stop();

 private:
  std::atomic<bool> watching_{true};
  std::atomic<std::size_t> most_{0};
  std::thread thread_;
};

}  // namespace qel::desktop::testing
