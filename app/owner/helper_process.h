#pragma once
// The seams between the owner channel's decisions and the platform: a launched helper process,
// the launcher, and delayed tasks on the main loop. The GLib forms live in gio_helper.h; tests
// use fakes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace qel::app::owner {

// What a launched process reports, tagged with the generation it was launched under, so the
// events of a replaced process are told apart without comparing addresses.
struct HelperEvents {
  std::function<void(std::uint64_t generation, std::string chunk)> output;  // "" = end of file
  std::function<void(std::uint64_t generation)> exited;
  std::function<void(std::uint64_t generation)> writable;  // after `when_writable`
};

class HelperProcess {
 public:
  virtual ~HelperProcess() = default;  // forgets the process; it is neither signalled nor awaited
  virtual bool running() const = 0;
  // Writes what the standard-input pipe takes now, never blocking: the count, or the error.
  virtual Result<std::size_t> write_some(std::string_view bytes) = 0;
  // One `writable` event once the pipe takes more (or the write would fail).
  virtual void when_writable() = 0;
  // No further output events; the process's output is left unread.
  virtual void stop_reading() = 0;
  // No output event after the one being handled until `resume_reading`: the output waits
  // unread in the pipe meanwhile.
  virtual void hold_reading() = 0;
  virtual void resume_reading() = 0;
  virtual void close_input() = 0;
  // SIGTERM now, SIGKILL three seconds later if it has not ended by then.
  virtual void terminate() = 0;
  virtual int pid() const = 0;
};

struct HelperLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> set_environment;
  std::vector<std::string> unset_environment;
  // The log that gets the process's standard error, taken by the launch (closed in every case);
  // -1 = silenced. The process writes into a pipe, which the launcher empties into the log.
  int stderr_fd = -1;
  // Called with the log's descriptor and the size of each piece of standard error before that
  // piece is appended: the helper's log is kept within its bound where it is written.
  std::function<void(int fd, std::size_t incoming)> before_log_write;
  bool inherit_stdin = false;  // else a pipe when `pipes`, or /dev/null
  bool pipes = true;           // standard input and output as pipes
  std::uint64_t generation = 0;
};

class HelperLauncher {
 public:
  virtual ~HelperLauncher() = default;
  virtual Result<std::unique_ptr<HelperProcess>> launch(const HelperLaunch& launch,
                                                        HelperEvents events) = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Runs `task` once the main loop has nothing more pressing to do (input, drawing).
  virtual void soon(std::function<void()> task) = 0;
};

}  // namespace qel::app::owner
