#pragma once
// The bounded command runner of the Brannic client and the bridge delivery: runs one prepared
// child under a time-out with standard input from the null device and both outputs captured,
// each held to 2 MiB. Every failure is one fixed sentence, reported in a fixed order: the
// start; then the exit wait (time-out, failed query), only once reading has ended; then read
// errors; then the size of either output; then the exit status; then UTF-8 of the output.
//
// The child leads its own process group. One deadline covers the child's exit and the end of
// both outputs: at the deadline the whole group is killed and reading stops, so a process the
// child left behind holding the pipes cannot hold the answer longer. A child that had already
// exited by then keeps its exit status and what it wrote.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "protocol/result.h"

namespace qel::desktop::decide {

inline constexpr std::size_t OUTPUT_LIMIT = 2'097'152;
inline constexpr std::chrono::milliseconds EXIT_POLL_INTERVAL{20};

inline constexpr const char* COULD_NOT_START = "Brannic client could not start";
inline constexpr const char* COULD_NOT_BE_READ = "Brannic client could not be read";
inline constexpr const char* NOT_IN_TIME = "Brannic did not answer in time";
inline constexpr const char* OUTPUT_UNREADABLE = "Brannic output could not be read";
inline constexpr const char* ERROR_UNREADABLE = "Brannic error could not be read";
inline constexpr const char* TOO_LARGE = "Brannic response exceeded the view limit";
inline constexpr const char* REQUEST_FAILED =
    "Brannic request failed; check the owner's Brannic connection";
inline constexpr const char* NOT_UTF8 = "Brannic output was not UTF-8";

// `argv[0]` is the program's path, used as given. Environment and working directory are the
// service's. The child's standard output as text, or one of the sentences above.
Result<std::string> run_command(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout);

// A bare program name as the shell finds it on PATH (the first executable regular file); the
// name unchanged when it holds a "/" or is found nowhere (its run then fails to start).
std::string program_on_path(const std::string& name);

}  // namespace qel::desktop::decide
