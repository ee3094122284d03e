/*
 * Starts a program with its output on two pipes and drives one poll loop until both pipes have
 * ended and the child is reaped. Reading both streams in the same loop matters: a child blocked on
 * a full pipe would otherwise never finish. A negative descriptor means closed throughout, and the
 * loop condition depends on that. Once the child is running, failures leave through give_up, which
 * closes what is open and reaps the child if that has not happened yet.
 */
#include "resources/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qel::resources {
namespace {

std::string system_error(int error) {
  char buffer[256];
  // This is the GNU form, which returns the text and may leave the buffer unused, so the return
  // value must be used.
  return ::strerror_r(error, buffer, sizeof buffer);
}

// Ties both spawn objects to a scope, so every return path after setup destroys them.
class Spawn {
 public:
  Spawn() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~Spawn() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The wait is what removes the zombie. It may block, but SIGKILL cannot be caught or ignored, and
// an interrupted wait is retried.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string describe_wait_status(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    int number = WTERMSIG(wait_status);
    // Gives "KILL" without the "SIG", or null for a number it has no name for; then only the
    // number is shown.
    const char* name = ::sigabbrev_np(number);
    std::string text = "signal: " + std::to_string(number);
    if (name) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
}

Result<RunOutcome> run_bounded(const std::string& program, const std::vector<std::string>& args,
                               const RunLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  // Close-on-exec keeps these ends out of programs started by other threads; the dup2 copies made
  // for the child do not inherit the flag.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(program + ": " + system_error(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved at once, because the close calls may overwrite errno.
    int error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(program + ": " + system_error(error));
  }

  Spawn setup;
  // Standard input on /dev/null, never closed: the child's next open would take descriptor 0.
  ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
  ::posix_spawnattr_setsigmask(&setup.attributes, &none);
  ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The pointers refer to the caller's strings, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The error is the return value, not errno. The program is taken as a path, with no search of
  // PATH.
  int error = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                            argv.data(), environ);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed by this point; while one stayed open, the reads could never
  // reach end of file.
  int fds[2] = {out_pipe[0], err_pipe[0]};
  if (error != 0) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return fail(program + ": " + system_error(error));
  }

  // A pidfd turns the child's exit into one more event of the poll; without one (older
  // kernels) the loop looks every 10 ms.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  RunOutcome outcome;
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  bool exited = false;
  auto give_up = [&](const std::string& issue) -> Result<RunOutcome> {
    close_fd(fds[0]);
    close_fd(fds[1]);
    close_fd(pidfd);
    if (!exited) kill_and_reap(pid);  // a reaped pid may already belong to another process
    return fail(issue);
  };

  // A descendant that inherited a pipe can hold it open after the child exits; the loop then goes
  // on until the deadline.
  while (fds[0] >= 0 || fds[1] >= 0 || !exited) {
    if (!exited) {
      int status = 0;
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        exited = true;
        outcome.wait_status = status;
        close_fd(pidfd);
        // Tests the loop condition again, so a finished run does not go on to poll or time out.
        continue;
      }
      if (got < 0 && errno != EINTR) {
        int wait_error = errno;
        return give_up(program + ": " + system_error(wait_error));
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0 and counts as expired, so poll never gets a
    // negative timeout, which would wait forever.
    if (left.count() <= 0) return give_up(program + " timed out");

    pollfd events[3];
    int count = 0;
    // Closed descriptors are skipped, so an event's position differs from its stream. Each slot
    // records the stream index, with 2 standing for the pidfd.
    int slots[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      events[count] = {fds[i], POLLIN, 0};
      slots[count++] = i;
    }
    if (!exited && pidfd >= 0) {
      events[count] = {pidfd, POLLIN, 0};
      slots[count++] = 2;
    }
    int wait_ms = static_cast<int>(left.count());
    if (!exited && pidfd < 0) wait_ms = std::min(wait_ms, 10);
    int ready = ::poll(events, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0 && errno != EINTR) {
      int poll_error = errno;
      return give_up(program + ": " + system_error(poll_error));
    }
    for (int i = 0; i < count && ready > 0; ++i) {
      // A pidfd event needs no handling here, as waitpid at the top of the loop collects the exit.
      // Any other event, including a hangup, leads to a read that reports data or the end.
      if (slots[i] == 2 || events[i].revents == 0) continue;
      int which = slots[i];
      char buffer[65536];
      // One read per ready pipe and round: the pipes are blocking, so a second read could stall
      // past the deadline.
      ssize_t got = ::read(fds[which], buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        close_fd(fds[which]);
        continue;
      }
      sinks[which]->append(buffer, static_cast<std::size_t>(got));
      // Checked after the append, so exactly the limit passes and the buffer may exceed it by at
      // most one read of 65,536 bytes.
      if (sinks[which]->size() > limits.output_bytes) {
        return give_up(program + " returned too much output");
      }
    }
  }
  return outcome;
}

}  // namespace qel::resources
