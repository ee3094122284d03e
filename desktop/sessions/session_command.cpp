/*
 * Runs a program while gathering its two output streams through non-blocking pipes. After the
 * spawn, `run_command` loops over a short poll, a drain of each open pipe and a non-blocking
 * waitpid, until the program is reaped or the deadline passes. A last drain then completes the
 * output.
 */
#include "desktop/sessions/session_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "desktop/process/spawn.h"

namespace qel::desktop {
namespace {

// Owns one descriptor and closes it on whichever path leaves the scope; -1 means none. Copying is
// deleted because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads what is there without blocking; false once the stream has ended or failed.
bool drain(int fd, std::string& into, std::size_t limit) {
  std::array<char, 16'384> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      // With a limit of 65,536 and 60,000 bytes held, 5,536 more are kept from a full read.
      // Reading goes on past the limit, so the program does not block on a full pipe.
      std::size_t room = into.size() < limit ? limit - into.size() : 0;
      into.append(buffer.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

Result<CommandOutput> run_command(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments,
                                  const std::optional<std::filesystem::path>& working_directory,
                                  CommandLimits limits,
                                  const std::vector<std::string>* environment) {
  SpawnOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  options.cwd = working_directory;
  options.environment = environment;
  auto child = spawn(options);
  if (!child) return child.error();
  const pid_t pid = child->pid;
  Descriptor out_read(child->stdout_fd), err_read(child->stderr_fd);
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  CommandOutput output;
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  bool out_open = true, err_open = true;
  int wait_status = 0;
  bool reaped = false;
  // The pipes may stay open after the program ends (a detached grandchild that kept them), so
  // the loop ends when the program has ended, not at the end of its output.
  while (!reaped) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      // The blocking wait leaves no zombie behind; it is repeated when a signal interrupts it.
      while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
      return fail("command timed out");
    }
    // poll ignores a negative descriptor. An ended stream left in the set would report a hang-up
    // at once each round and turn the loop into a spin.
    std::array<pollfd, 2> fds{pollfd{out_open ? out_read.get() : -1, POLLIN, 0},
                              pollfd{err_open ? err_read.get() : -1, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The cast rounds down, so 0.4 ms left would give 0; adding one makes it a 1 ms wait. The
    // program's end does not itself wake poll, hence the cap of 50 ms, or 5 ms when both streams
    // have ended and poll is a plain sleep.
    int slice = static_cast<int>(std::min<long long>(left + 1, out_open || err_open ? 50 : 5));
    ::poll(fds.data(), fds.size(), slice);
    if (out_open) out_open = drain(out_read.get(), output.out, limits.output_limit);
    if (err_open) err_open = drain(err_read.get(), output.err, limits.output_limit);
    pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
    if (done == pid) reaped = true;
  }
  // Picks up what the program wrote between the loop's last drain and its end.
  if (out_open) drain(out_read.get(), output.out, limits.output_limit);
  if (err_open) drain(err_read.get(), output.err, limits.output_limit);
  output.exit_status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return output;
}

}  // namespace qel::desktop
