#pragma once
// The user's terminal during an attach: raw mode for as long as a RawMode guard lives, its size,
// and a descriptor that becomes readable when the window size changes.

#include <signal.h>
#include <termios.h>

#include <cstdint>
#include <memory>

#include "protocol/result.h"
#include "session/unix_socket.h"

namespace qel::session {

class RawMode {
 public:
  // Puts the terminal on `fd` into raw mode.
  static Result<std::unique_ptr<RawMode>> enter(int fd);
  // Restores the previous mode; a failure is ignored.
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

struct TerminalSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// The window size of the terminal on `fd`.
Result<TerminalSize> terminal_size(int fd);

// While it lives, SIGWINCH makes `fd()` readable; drain() empties it. One at a time.
class ResizeSignal {
 public:
  static Result<std::unique_ptr<ResizeSignal>> install();
  ~ResizeSignal();
  ResizeSignal(const ResizeSignal&) = delete;
  ResizeSignal& operator=(const ResizeSignal&) = delete;

  int fd() const { return read_end_.get(); }
  void drain();

 private:
  ResizeSignal() = default;
  Fd read_end_;
  Fd write_end_;
  struct ::sigaction previous_ {};
};

}  // namespace qel::session
