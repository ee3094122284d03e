#pragma once
// Figures of a running process, as /proc/PID/status tells them.

#include <sys/types.h>

#include <cstddef>

namespace qel::desktop::testing {

// Its resident memory in KiB, or -1.
long resident_kib(pid_t pid);
// How many threads it runs, or 0.
std::size_t thread_count(pid_t pid);

}  // namespace qel::desktop::testing
