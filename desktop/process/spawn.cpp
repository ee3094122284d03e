/*
 * Starts a child process with posix_spawn: the pipes come first, then the file actions and
 * attributes, then the start itself, and last the handover of the parent's pipe ends in a Child.
 * Until that handover the local pipe array owns the descriptors, and a failed pipe or start closes
 * them all. Afterwards the caller owns the descriptors and the pid, which wait_child can reap.
 */
#include "desktop/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/storage/system_error.h"

extern char** environ;

namespace qel::desktop {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    // The reset to -1 makes a second call do nothing, so a reused descriptor number is not closed
    // by mistake.
    read = write = -1;
  }
};

// Ties both posix_spawn objects to a scope, so they are destroyed on the error return as well as
// on success.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

Result<Child> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail(system_error_text(EINVAL));
  Pipe pipes[3];
  Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  auto close_all = [&] {
    for (auto& pipe : pipes) pipe.close_both();
  };
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] != Stdio::pipe) continue;
    int ends[2];
    // Close-on-exec keeps these ends out of programs started elsewhere in the service; the copies
    // that dup2 makes in the child do not carry the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      // The number is saved first because the closes may overwrite errno.
      int error = errno;
      close_all();
      return fail(system_error_text(error));
    }
    pipes[fd] = Pipe{ends[0], ends[1]};
  }

  SpawnSetup setup;
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::null) {
      ::posix_spawn_file_actions_addopen(&setup.actions_, fd, "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[fd] == Stdio::pipe) {
      int child_end = fd == 0 ? pipes[fd].read : pipes[fd].write;
      ::posix_spawn_file_actions_adddup2(&setup.actions_, child_end, fd);
    }
  }
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
  if (options.cwd) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions_, options.cwd->c_str());
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attributes_, &all);
  ::posix_spawnattr_setsigmask(&setup.attributes_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    ::posix_spawnattr_setpgroup(&setup.attributes_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(&setup.attributes_, flags);

  std::vector<char*> argv;
  // The pointers borrow the strings in options, which must stay unchanged until posix_spawn
  // returns.
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> given_environment;
  if (options.environment) {
    for (const auto& entry : *options.environment) {
      given_environment.push_back(const_cast<char*>(entry.c_str()));
    }
    given_environment.push_back(nullptr);
  }
  // A given but empty environment yields an array with just the null end, so the child then gets
  // no variables rather than the service's own.
  char** envp = options.environment ? given_environment.data() : environ;

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  int error = ::posix_spawn(&pid, argv[0], &setup.actions_, &setup.attributes_, argv.data(), envp);
  if (error != 0) {
    close_all();
    return fail(system_error_text(error));
  }
  Child child;
  child.pid = pid;
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] != Stdio::pipe) continue;
    // For fd 0 the parent keeps the write end, for 1 and 2 the read end. The other end must be
    // closed here: while the parent held a write end of the child's output, reading it would never
    // reach the end.
    int& kept = fd == 0 ? pipes[fd].write : pipes[fd].read;
    int& given = fd == 0 ? pipes[fd].read : pipes[fd].write;
    ::close(given);
    given = -1;
    (fd == 0 ? child.stdin_fd : fd == 1 ? child.stdout_fd : child.stderr_fd) = kept;
    kept = -1;
  }
  return child;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace qel::desktop
