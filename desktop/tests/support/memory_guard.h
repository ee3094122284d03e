#pragma once
// Watches another process's resident memory while a test waits for something it does, so that
// a process reading something without end is stopped long before it hurts the machine.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace qel::desktop::testing {

inline constexpr std::size_t MEMORY_GUARD_LIMIT = 256u << 20;

struct GuardedWait {
  bool done = false;           // `done` answered true in time
  bool overgrown = false;      // the process grew past the limit and was killed
  std::size_t peak_bytes = 0;  // the largest resident size seen
};

// Asks `done` every few milliseconds until it answers true or `timeout` passes, and meanwhile
// reads the resident size of `pid`; when it passes `limit_bytes`, the process is killed
// (SIGKILL) and the wait ends.
GuardedWait wait_within_memory(pid_t pid, const std::function<bool()>& done,
                               std::chrono::milliseconds timeout,
                               std::size_t limit_bytes = MEMORY_GUARD_LIMIT);

// Runs `request` on a thread of its own and waits for it the same way. When the wait ends
// without it (too much memory, or the time is up) the process is killed, so that the request
// ends too (its connection closes); the thread is joined before this returns.
GuardedWait run_within_memory(pid_t pid, const std::function<void()>& request,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60),
                              std::size_t limit_bytes = MEMORY_GUARD_LIMIT);

// The resident size of `pid` in bytes, 0 when it cannot be read.
std::size_t resident_bytes(pid_t pid);

}  // namespace qel::desktop::testing
