/*
 * Switches a terminal to raw mode and back, and turns signals into bytes read from a pipe. install
 * enters the pipe's write end in a process-wide table, on_signal looks it up there and writes the
 * signal's number, and drain reads the numbers back. Both guards restore the earlier state when
 * destroyed.
 */
#include "session/raw_mode.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace qel::session {
namespace {

// The pipe each signal writes to, by signal number, plus one; 0 for none (so that the table
// starts out empty without being filled in).
std::array<std::atomic<int>, NSIG> signal_write_fd{};

void on_signal(int number) {
  int saved = errno;
  // Descriptor 7 is stored as 8; an empty slot gives -1 and the signal is dropped.
  int fd = signal_write_fd[static_cast<std::size_t>(number)].load() - 1;
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(number);
    // The pipe is non-blocking, so a full one loses this byte instead of hanging the handler; it
    // is readable already.
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<RawMode>> RawMode::enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Error{os_message(errno)};
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return Error{os_message(errno)};
  return std::unique_ptr<RawMode>(new RawMode(fd, saved));
}

RawMode::~RawMode() { ::tcsetattr(fd_, TCSADRAIN, &saved_); }

Result<TerminalSize> terminal_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return Error{os_message(errno)};
  return TerminalSize{size.ws_col, size.ws_row};
}

Result<std::unique_ptr<SignalPipe>> SignalPipe::install(std::initializer_list<int> signals) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return Error{os_message(errno)};
  std::unique_ptr<SignalPipe> pipe(new SignalPipe());
  pipe->read_end_.reset(ends[0]);
  pipe->write_end_.reset(ends[1]);
  for (int number : signals) {
    // Set before the handler is installed, so that the first signal finds its pipe.
    signal_write_fd[static_cast<std::size_t>(number)].store(ends[1] + 1);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    if (::sigaction(number, &action, &previous) != 0) {
      signal_write_fd[static_cast<std::size_t>(number)].store(0);
      return Error{os_message(errno)};  // the ones installed so far go back with `pipe`
    }
    pipe->previous_.emplace_back(number, previous);
  }
  return pipe;
}

SignalPipe::~SignalPipe() {
  // Handlers go back before the slots are cleared, and the descriptors close only after this body,
  // as members.
  for (auto& [number, previous] : previous_) {
    ::sigaction(number, &previous, nullptr);
    signal_write_fd[static_cast<std::size_t>(number)].store(0);
  }
}

int SignalPipe::drain() {
  int last = 0;
  unsigned char buffer[64];
  ssize_t n;
  while ((n = ::read(read_end_.get(), buffer, sizeof buffer)) > 0) last = buffer[n - 1];
  return last;
}

}  // namespace qel::session
