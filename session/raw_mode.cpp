#include "session/raw_mode.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qel::session {
namespace {

std::atomic<int> resize_write_fd{-1};

void on_resize(int) {
  int saved = errno;
  int fd = resize_write_fd.load();
  if (fd >= 0) {
    char byte = 1;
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

Result<std::unique_ptr<ResizeSignal>> ResizeSignal::install() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return Error{os_message(errno)};
  std::unique_ptr<ResizeSignal> signal(new ResizeSignal());
  signal->read_end_.reset(ends[0]);
  signal->write_end_.reset(ends[1]);
  resize_write_fd.store(ends[1]);
  struct sigaction action {};
  action.sa_handler = on_resize;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGWINCH, &action, &signal->previous_) != 0) {
    resize_write_fd.store(-1);
    return Error{os_message(errno)};
  }
  return signal;
}

ResizeSignal::~ResizeSignal() {
  ::sigaction(SIGWINCH, &previous_, nullptr);
  resize_write_fd.store(-1);
}

void ResizeSignal::drain() {
  char buffer[64];
  while (::read(read_end_.get(), buffer, sizeof buffer) > 0) {
  }
}

}  // namespace qel::session
