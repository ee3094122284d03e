/*
 * Runs qel-terminal with a pseudo-terminal as its controlling terminal and plays the user at the
 * other end. Nothing reads in the background: output moves into shown_ only while pump runs, which
 * typing, waiting and hanging up all do. The driver keeps the slave side open as well, so the
 * terminal's mode and unread input can still be examined after the command has ended. Standard
 * error has its own pipe, which is emptied when err() is called.
 */
#include "session/tests/support/pty_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace qel::session::testing {

PtyDriver::PtyDriver(const std::vector<std::string>& arguments, unsigned short cols,
                     unsigned short rows) {
  // The size is given when the terminal is opened, so the command finds it right from its first
  // look.
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
    throw std::runtime_error("openpty failed");
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, O_NONBLOCK);  // typing never waits on a command that does not read
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  err_ = err[0];
  std::vector<std::string> words = {QEL_BIN_DIR "/qel-terminal"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // After this check the order matters: only a session leader can take a controlling terminal,
    // so setsid comes before TIOCSCTTY. That makes the hangup and window size signals reach the
    // command.
    if (::getppid() != parent) ::_exit(126);
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    ::dup2(slave_, 0);
    ::dup2(slave_, 1);
    ::dup2(err[1], 2);
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

PtyDriver::~PtyDriver() {
  // The pid is tested because kill with -1 would signal every process the user may signal.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) ::close(master_);
  ::close(slave_);
  ::close(err_);
}

void PtyDriver::type(const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size() && master_ >= 0) {
    // Waiting for both directions prevents a deadlock: a command blocked on showing output would
    // stop reading, and the typing would then never get through.
    pollfd fds[1] = {{master_, POLLIN | POLLOUT, 0}};
    // After 50 ms with neither direction ready, the loop checks whether the command has ended,
    // since then nobody will make room for the rest.
    if (::poll(fds, 1, 50) <= 0) {
      if (ended()) return;
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) pump(0);
    if ((fds[0].revents & POLLOUT) == 0) continue;
    ssize_t n = ::write(master_, bytes.data() + written, bytes.size() - written);
    // The terminal may have no room despite the poll; the same bytes are then tried again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void PtyDriver::type_keys(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    type(key);
    // pump lasts its full 60 ms even when output arrives early, so the keys reach the command
    // clearly apart.
    pump(60);
  }
}

void PtyDriver::resize(unsigned short cols, unsigned short rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  ::ioctl(master_, TIOCSWINSZ, &size);
}

void PtyDriver::hang_up() {
  // Output still waiting in the terminal would be lost with the close, so it is collected first.
  // With master_ at -1 afterwards, poll ignores it: type does nothing and pump only waits.
  pump(0);
  ::close(master_);
  master_ = -1;
}

void PtyDriver::signal(int number) { ::kill(pid_, number); }

void PtyDriver::pump(int wait_ms) {
  pollfd fds[1] = {{master_, POLLIN, 0}};
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    // The remaining time is held at zero or more because poll takes a negative time-out as waiting
    // forever. A wait of 0 thus makes exactly one pass, with one read of at most 65536 bytes.
    if (::poll(fds, 1, static_cast<int>(std::max<long>(left.count(), 0))) > 0) {
      char buffer[65536];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) shown_.append(buffer, static_cast<std::size_t>(n));
    }
    if (left.count() <= 0) return;
  }
}

bool PtyDriver::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  auto give_up = std::chrono::steady_clock::now() + timeout;
  // All output since the start is searched, so a text that was already shown earlier succeeds at
  // once.
  while (shown_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    pump(10);
  }
  return true;
}

bool PtyDriver::ended() {
  if (!reaped_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped_ = true;
    // The status is kept, so wait_exit can be called again and gives the same answer.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return true;
}

std::optional<int> PtyDriver::wait_exit(std::chrono::milliseconds timeout) {
  auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!ended()) {
    if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    pump(10);
  }
  // Picks up what the command showed just before it ended.
  pump(0);
  return status_;
}

int PtyDriver::unread_input() const {
  int count = 0;
  if (::ioctl(slave_, FIONREAD, &count) != 0) return -1;
  return count;
}

std::string PtyDriver::left_unread() {
  // Read as a program in raw mode would: a line not finished counts too.
  termios raw = mode();
  ::cfmakeraw(&raw);
  // With both at zero a read returns 0 at once when nothing is left, which ends the loop below
  // instead of blocking it. The terminal stays in this raw mode, so a test that checks mode() must
  // do so first.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(slave_, TCSANOW, &raw);
  std::string left;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(slave_, buffer, sizeof buffer)) > 0)
    left.append(buffer, static_cast<std::size_t>(n));
  return left;
}

const std::string& PtyDriver::err() {
  char buffer[4096];
  ssize_t n;
  // The pipe does not block, so the loop stops when it is empty, even while the command still
  // runs. Later calls append to the same string.
  while ((n = ::read(err_, buffer, sizeof buffer)) > 0) {
    err_text_.append(buffer, static_cast<std::size_t>(n));
  }
  return err_text_;
}

termios PtyDriver::mode() const {
  termios mode{};
  ::tcgetattr(slave_, &mode);
  return mode;
}

}  // namespace qel::session::testing
