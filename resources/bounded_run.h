#pragma once
// Runs a short-lived outside program directly (no shell) and collects its output, bounded in
// time and in size. The child gets standard input on /dev/null, default signal dispositions,
// an empty signal mask and no descriptor above 2; a child that runs over either bound is
// killed and reaped by its pid.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "protocol/result.h"

namespace qel::resources {

struct RunLimits {
  std::chrono::milliseconds time{4000};     // from the start to the end of the output and exit
  std::size_t output_bytes = 8 * 1024 * 1024;  // each of standard output and standard error
};

struct RunOutcome {
  int wait_status = 0;
  std::string out;
  std::string err;
};

// Fails with the issue sentence: program + " timed out", program + " returned too much
// output", or program + ": " + the system's error when it cannot be started or waited for.
Result<RunOutcome> run_bounded(const std::string& program, const std::vector<std::string>& args,
                               const RunLimits& limits = {});

// "exit status: 3", or "signal: 9 (SIGKILL)".
std::string describe_wait_status(int wait_status);

}  // namespace qel::resources
