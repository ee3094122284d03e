#pragma once
// A real file system that stops answering, mounted for one test: one executable file,
// `program()`, served by qel_stalling_fs (FUSE). With Stall::reads its reads never answer, so
// the reading thread waits in the kernel, past SIGKILL; stall_lookups() makes every later look-up
// of its name wait the same way, while an open descriptor of it goes on working. With
// Stall::attributes_after_read the look-ups of its attributes (fstat) never answer once a read
// has been answered; with Stall::opens its opens never answer. Ending it (the destructor) kills
// the server, which ends every waiting request, and unmounts.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "desktop/tests/support/service_process.h"

namespace qel::desktop::vault::testing {

enum class Stall { nothing, reads, attributes_after_read, opens };

class StallingFs {
 public:
  StallingFs(const std::string& content, Stall stall);
  ~StallingFs();
  StallingFs(const StallingFs&) = delete;
  StallingFs& operator=(const StallingFs&) = delete;

  bool mounted() const { return mounted_; }
  std::filesystem::path program() const { return mountpoint_ / "program"; }
  void stall_lookups();
  // Waits until a read of the program is held unanswered (Stall::reads).
  bool wait_read_held(std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits until a request of the kind it stalls is held unanswered.
  bool wait_held(std::chrono::seconds limit = std::chrono::seconds(60));
  // Kills the server now: every request it held fails.
  void end();

 private:
  // Reads the server's lines until `line` is among them: false at `limit` or at its end.
  bool wait_told(const std::string& line, std::chrono::milliseconds limit);

  desktop::testing::PrivateDir dir_;
  std::filesystem::path mountpoint_ = dir_.path() / "mount";
  pid_t server_ = -1;
  int told_fd_ = -1;  // the server's stdout
  std::string told_;
  std::string held_line_;  // what it tells of a request it holds
  bool mounted_ = false;
};

}  // namespace qel::desktop::vault::testing
