#pragma once
// A service started where the kernel refuses to start programs from files in memory, as hardened
// systems set it, without changing the machine's own setting: a vault run's program starts there
// as anywhere else.

#include <string>
#include <vector>

namespace qel::desktop::vault::testing {

// Whether the kernel starts a program from a file in memory.
enum class MemoryPrograms { allowed, refused };

// `launcher` as it is, or, for `refused`, behind words that start it in a private PID namespace
// whose kernel refuses to start a file in memory (vm.memfd_noexec=2, Linux 6.3 and later).
std::vector<std::string> with_memory_programs(MemoryPrograms setting,
                                              const std::vector<std::string>& launcher);
// Why this system cannot start a service whose kernel refuses programs in memory, or "".
std::string why_memory_programs_cannot_be_refused();

}  // namespace qel::desktop::vault::testing
