#include "desktop/agents/command_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "desktop/process/spawn.h"
#include "desktop/text/utf8.h"

namespace qel::desktop::decide {
namespace {

using Clock = std::chrono::steady_clock;

// One captured output: read until its end or one byte past the limit, then closed.
struct Capture {
  int fd = -1;
  std::string bytes;
  bool failed = false;

  bool open() const { return fd >= 0; }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void read_available() {
    char buffer[65536];
    const std::size_t room = OUTPUT_LIMIT + 1 - bytes.size();
    ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      failed = true;
      close();
    } else if (got == 0) {
      close();
    } else {
      bytes.append(buffer, static_cast<std::size_t>(got));
      if (bytes.size() > OUTPUT_LIMIT) close();  // a child writing on finds its pipe closed
    }
  }
};

// A descriptor that becomes readable when the process ends; -1 where the kernel has none, and
// the exit is then noticed by the 20 ms poll alone.
int process_descriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class Run {
 public:
  Run(Child child, std::chrono::milliseconds timeout)
      : pid_(child.pid), deadline_(Clock::now() + timeout), exit_fd_(process_descriptor(pid_)) {
    out_.fd = child.stdout_fd;
    err_.fd = child.stderr_fd;
  }
  ~Run() {
    out_.close();
    err_.close();
    if (exit_fd_ >= 0) ::close(exit_fd_);
  }

  Result<std::string> finish() {
    std::optional<const char*> wait_failure = wait();
    if (wait_failure) return fail(*wait_failure);
    if (out_.failed) return fail(OUTPUT_UNREADABLE);
    if (err_.failed) return fail(ERROR_UNREADABLE);
    if (out_.bytes.size() > OUTPUT_LIMIT || err_.bytes.size() > OUTPUT_LIMIT)
      return fail(TOO_LARGE);
    if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0) return fail(REQUEST_FAILED);
    if (!valid_utf8(out_.bytes)) return fail(NOT_UTF8);
    return std::move(out_.bytes);
  }

 private:
  // Reads both outputs and waits for the exit until all three are done or the deadline
  // passes; the failure of the exit wait, if any. The child is reaped on every path.
  std::optional<const char*> wait() {
    for (;;) {
      if (!exited_ && check_exit()) {
        kill_group();
        reap();
        stop_reading();
        return COULD_NOT_BE_READ;
      }
      if (exited_ && !out_.open() && !err_.open()) return std::nullopt;
      const auto now = Clock::now();
      if (now >= deadline_) {
        kill_group();
        stop_reading();
        if (exited_) return std::nullopt;
        reap();
        return NOT_IN_TIME;
      }
      pump(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now) +
                        std::chrono::milliseconds(1),
                    EXIT_POLL_INTERVAL));
    }
  }

  // True when the exit query failed.
  bool check_exit() {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done < 0 && errno == EINTR) return false;
    if (done < 0) return true;
    if (done == pid_) {
      exited_ = true;
      status_ = status;
    }
    return false;
  }

  // Waits up to `wait` for output or the exit, and reads what came.
  void pump(std::chrono::milliseconds wait) {
    pollfd fds[3];
    nfds_t count = 0;
    Capture* captures[2] = {nullptr, nullptr};
    for (Capture* capture : {&out_, &err_}) {
      if (!capture->open()) continue;
      captures[count] = capture;
      fds[count++] = {capture->fd, POLLIN, 0};
    }
    const nfds_t outputs = count;
    if (!exited_ && exit_fd_ >= 0) fds[count++] = {exit_fd_, POLLIN, 0};
    if (::poll(fds, count, static_cast<int>(wait.count())) <= 0) return;
    for (nfds_t i = 0; i < outputs; ++i) {
      if (fds[i].revents != 0) captures[i]->read_available();
    }
  }

  void kill_group() { ::kill(-pid_, SIGKILL); }

  void reap() {
    if (exited_) return;
    ::kill(pid_, SIGKILL);
    status_ = wait_child(pid_);
    exited_ = true;
  }

  void stop_reading() {
    out_.close();
    err_.close();
  }

  pid_t pid_;
  Clock::time_point deadline_;
  int exit_fd_;
  Capture out_, err_;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace

Result<std::string> run_command(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout) {
  SpawnOptions options;
  options.argv = argv;
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  options.own_process_group = true;
  auto child = spawn(options);
  if (!child) return fail(COULD_NOT_START);
  Run run(*child, timeout);
  return run.finish();
}

std::string program_on_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view search = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t end = std::min(search.find(':'), search.size());
    std::string folder(search.substr(0, end));
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == search.size()) return name;
    search.remove_prefix(end + 1);
  }
}

}  // namespace qel::desktop::decide
