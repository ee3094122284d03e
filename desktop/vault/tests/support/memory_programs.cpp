#include "desktop/vault/tests/support/memory_programs.h"

#include <cstdlib>
#include <filesystem>

namespace qel::desktop::vault::testing {

std::vector<std::string> with_memory_programs(MemoryPrograms setting,
                                              const std::vector<std::string>& launcher) {
  if (setting == MemoryPrograms::allowed) return launcher;
  // The shell stays the namespace's first process, which reaps the keepers that the session
  // host leaves; the namespace and everything in it end with unshare.
  std::vector<std::string> words = {"unshare",
                                    "--pid",
                                    "--fork",
                                    "--mount-proc",
                                    "--kill-child",
                                    "sh",
                                    "-c",
                                    "echo 2 > /proc/sys/vm/memfd_noexec && \"$@\"",
                                    "sh"};
  words.insert(words.end(), launcher.begin(), launcher.end());
  return words;
}

std::string why_memory_programs_cannot_be_refused() {
  if (!std::filesystem::exists("/proc/sys/vm/memfd_noexec")) {
    return "this kernel has no vm.memfd_noexec (Linux 6.3 and later)";
  }
  const int status = std::system(
      "unshare --pid --fork --mount-proc sh -c 'echo 2 > /proc/sys/vm/memfd_noexec' 2>/dev/null");
  return status == 0 ? "" : "no private PID namespace with vm.memfd_noexec=2 can be made here";
}

}  // namespace qel::desktop::vault::testing
