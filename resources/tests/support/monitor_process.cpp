/*
 * Runs a program as a child with stdout and stderr on separate pipes and reads them back under
 * time limits. next_line and rest share one buffer that fill tops up from the stdout pipe, so text
 * left by one is there for the other. wait_exit keeps the status it reaps, and the destructor
 * kills and reaps the child only if there is none.
 */
#include "resources/tests/support/monitor_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

namespace qel::resources::testing {

std::filesystem::path monitor_binary() {
  return std::filesystem::path(QEL_BIN_DIR) / "qel-terminal-resources";
}

MonitorProcess::MonitorProcess(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& environment,
                               const std::vector<std::string>& launcher) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the launched program; the dup2 copies on 1 and 2
  // do not carry the flag and survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<std::string> words = launcher;
  words.push_back(monitor_binary().string());
  words.insert(words.end(), args.begin(), args.end());
  started_ = std::chrono::steady_clock::now();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::signal(SIGPIPE, SIG_DFL);
    // The pointers refer to the strings in words, which must not change before execvp. A failed
    // exec ends the child with status 127.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The write ends are closed in the parent first: a copy left open here would keep reads from
  // ever seeing the end of output.
  out_fd_ = out[0];
  err_fd_ = err[0];
}

MonitorProcess::~MonitorProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool MonitorProcess::fill(std::chrono::steady_clock::time_point deadline) {
  if (ended_ || out_fd_ < 0) return false;
  // Truncated to whole milliseconds, so 0.9 ms left counts as time up.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd event{out_fd_, POLLIN, 0};
  if (::poll(&event, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  ssize_t got = ::read(out_fd_, chunk, sizeof chunk);
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

std::optional<MonitorLine> MonitorProcess::next_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      MonitorLine line{buffer_.substr(0, end), std::chrono::steady_clock::now()};
      buffer_.erase(0, end + 1);
      return line;
    }
    // A last line without '\n' is not returned; it stays in buffer_ for rest.
    if (!fill(deadline)) return std::nullopt;
  }
}

std::string MonitorProcess::rest(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  return std::exchange(buffer_, {});
}

void MonitorProcess::close_output() {
  if (out_fd_ >= 0) ::close(out_fd_);
  // Stops fill and the destructor from using the closed descriptor; buffered text stays readable.
  out_fd_ = -1;
}

int MonitorProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // A child can be reaped only once, so later calls answer from this copy.
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

std::string MonitorProcess::err() {
  std::string text;
  char chunk[4096];
  // Non-blocking reads end the loop when the pipe is empty, even while the child still runs.
  int flags = ::fcntl(err_fd_, F_GETFL);
  ::fcntl(err_fd_, F_SETFL, flags | O_NONBLOCK);
  for (ssize_t got; (got = ::read(err_fd_, chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  return text;
}

}  // namespace qel::resources::testing
