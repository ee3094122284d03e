#pragma once
// What the refresh learns about processes: the process table from `/bin/ps`, a process's
// working directory from /proc, and whether a command line is a Claude Code agent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace qel::desktop::recipes {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string command_line;  // words joined by single spaces
};

// The lines of `ps -A -o pid=,ppid=,args=`; a line without two numbers first is skipped.
std::vector<ProcessEntry> parse_process_table(std::string_view output);

// `/bin/ps -A -o pid=,ppid=,args=`; fails when it cannot be run (for want of descriptors,
// for instance), where an empty table would say that no agent runs.
Result<std::vector<ProcessEntry>> processes();

// The target of /proc/<pid>/cwd; nothing when it cannot be read or the directory was removed.
std::optional<std::string> cwd_of(std::uint32_t pid);

// The first word's final path component is "claude".
bool is_claude(std::string_view command_line);

}  // namespace qel::desktop::recipes
