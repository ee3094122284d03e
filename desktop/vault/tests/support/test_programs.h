#pragma once
// Programs for vault runs and what they leave for their test: what a program writes into a FIFO
// that the test holds open, the output of a shell command line the test runs itself (a build,
// `ps`), and a binary built with a library of its own found through $ORIGIN.

#include <filesystem>
#include <string>

namespace qel::desktop::vault::testing {

// A FIFO for a program to write into, open for reading before the program runs: its write wakes
// the test, and a program that never runs leaves it empty.
class Written {
 public:
  explicit Written(const std::filesystem::path& path);
  ~Written();
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;

  // What the program wrote, once it has closed the FIFO, or "" after a minute.
  std::string wait();

 private:
  int fd_ = -1;
};

// The output of a shell command line, or "" when it fails.
std::string output_of(const std::string& command);

std::string quoted(const std::filesystem::path& path);

// Builds `folder`/lib/libgreet.so, whose prefix() gives `prefix`, and `folder`/tool, which
// finds it through $ORIGIN/lib and writes prefix(), its secret "A" and its process id into the
// file its first argument names, then stays a minute. False when either was not built.
bool build_origin_binary(const std::filesystem::path& folder, const std::string& prefix);
// Builds a libgreet.so at `path` alone, whose prefix() gives `prefix`.
bool build_greeting_library(const std::filesystem::path& path, const std::string& prefix);

}  // namespace qel::desktop::vault::testing
