#pragma once
// The built qel-terminal run as a user would: one command line, its exit status and what it
// printed; and a state directory whose keepers (started detached by `new`) are killed when the
// test ends, however it ends.

#include <chrono>
#include <string>
#include <vector>

#include "session/tests/support/keeper_harness.h"

namespace qel::session::testing {

struct CliRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `qel-terminal <arguments>` with standard input on the null device.
CliRun run_cli(const std::vector<std::string>& arguments,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A private state directory; on destruction every keeper process whose command line names it
// is killed, then the directory is removed.
class SessionDir {
 public:
  SessionDir();
  ~SessionDir();
  SessionDir(const SessionDir&) = delete;
  SessionDir& operator=(const SessionDir&) = delete;

  const std::string& path() const { return dir_.path(); }
  // `qel-terminal --state-dir <dir> <arguments>`.
  CliRun run(const std::vector<std::string>& arguments) const;
  // `new -- <words>`; fails the test unless it prints an id.
  std::string create(const std::vector<std::string>& words) const;
  // The session's output read by cursor until it holds the text (or the time runs out).
  std::string read_until(const std::string& id, const std::string& text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  std::string file(const std::string& name) const { return path() + "/" + name; }

 private:
  TempDir dir_;
};

// Pids of the keepers whose command line names the state directory.
std::vector<pid_t> keepers_of(const std::string& state_dir);
std::string read_file(const std::string& path);
bool exists(const std::string& path);

}  // namespace qel::session::testing
