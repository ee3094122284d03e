/*
 * Polls a process's resident size from /proc while waiting for a condition, and kills the process
 * if it grows too large. The variant with a request runs it on a second thread and uses that
 * thread's end as the condition.
 */
#include "desktop/tests/support/memory_guard.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace qel::desktop::testing {

std::size_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t total_pages = 0, resident_pages = 0;
  if (!(statm >> total_pages >> resident_pages)) return 0;
  // statm counts pages: 1000 pages of 4096 bytes are 4096000 bytes.
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

GuardedWait wait_within_memory(pid_t pid, const std::function<bool()>& done,
                               std::chrono::milliseconds timeout, std::size_t limit_bytes) {
  GuardedWait wait;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t resident = resident_bytes(pid);
    if (resident > wait.peak_bytes) wait.peak_bytes = resident;
    // Checked before `done`, so growth past the limit counts even if the work has just finished.
    if (resident > limit_bytes) {
      ::kill(pid, SIGKILL);
      wait.overgrown = true;
      return wait;
    }
    if (done()) {
      wait.done = true;
      return wait;
    }
    if (std::chrono::steady_clock::now() >= deadline) return wait;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

GuardedWait run_within_memory(pid_t pid, const std::function<void()>& request,
                              std::chrono::milliseconds timeout, std::size_t limit_bytes) {
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    request();
    finished = true;
  });
  GuardedWait wait = wait_within_memory(
      pid, [&] { return finished.load(); }, timeout, limit_bytes);
  // Has to come before the join, which would otherwise wait for a request that is still stuck.
  if (!wait.done) ::kill(pid, SIGKILL);
  worker.join();
  return wait;
}

}  // namespace qel::desktop::testing
