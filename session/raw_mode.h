#pragma once
// The user's terminal during an attach: raw mode for as long as a RawMode guard lives, its size,
// and a descriptor that becomes readable when the window size changes.

#include <signal.h>
#include <termios.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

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

// While it lives, each of its signals (SIGWINCH for a new window size; SIGHUP, SIGTERM and
// SIGINT, which end an attach) makes `fd()` readable instead of acting; drain() empties it and
// tells the last signal that came, or 0. A signal belongs to one SignalPipe at a time.
class SignalPipe {
 public:
  static Result<std::unique_ptr<SignalPipe>> install(std::initializer_list<int> signals);
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  int fd() const { return read_end_.get(); }
  int drain();

 private:
  SignalPipe() = default;
  Fd read_end_;
  Fd write_end_;
  std::vector<std::pair<int, struct ::sigaction>> previous_;
};

}  // namespace qel::session
