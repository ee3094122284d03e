#pragma once
// Runs the session host as a short command: stdin empty, stdout and stderr captured up to a
// bound, every other descriptor closed in the child, killed and reaped by pid at a time-out.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/result.h"

namespace qel::desktop {

struct CommandOutput {
  int exit_status = -1;  // the exit code, or -1 when the program ended by a signal
  std::string out;
  std::string err;
};

struct CommandLimits {
  std::chrono::milliseconds timeout{10'000};
  std::size_t output_limit = 65'536;  // per stream; more is read and dropped
};

// Fails when the program cannot be started or does not end within the time-out (it is then
// killed with SIGKILL and reaped). `environment`, when given, is the child's whole environment.
Result<CommandOutput> run_command(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments,
                                  const std::optional<std::filesystem::path>& working_directory,
                                  CommandLimits limits = {},
                                  const std::vector<std::string>* environment = nullptr);

}  // namespace qel::desktop
