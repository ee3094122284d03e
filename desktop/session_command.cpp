/*
 * Runs one program to its end and returns its exit status with the output it wrote, or an error if
 * it could not start or ran past the time limit. Two pipes carry the output; the child writes to
 * them while the parent polls, drains them and checks for the child's end in one loop on a single
 * thread. Descriptor objects own the parent's pipe ends, so every return closes them.
 */
#include "desktop/session_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace qel::desktop {
namespace {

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
      // Bytes past the limit are still read but dropped, so the child does not stall on a full
      // pipe. With a limit of 10, 8 bytes held and 5 read, room is 2: two bytes are kept and three
      // discarded.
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
                                  CommandLimits limits) {
  int out_pipe[2];
  int err_pipe[2];
  // The read ends must not block, as drain reads until EAGAIN tells it that the pipe is empty for
  // now.
  if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::strerror(errno));
  // Ownership is taken before the second pipe2, so its failure closes this pair.
  Descriptor out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::strerror(errno));
  Descriptor err_read(err_pipe[0]), err_write(err_pipe[1]);
  // The child's ends block like ordinary pipes.
  ::fcntl(out_write.get(), F_SETFL, 0);
  ::fcntl(err_write.get(), F_SETFL, 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (working_directory) {
    posix_spawn_file_actions_addchdir_np(&actions, working_directory->c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers are taken once argv_text is complete; a later insertion could move the strings
  // and leave them dangling.
  for (auto& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawn_error =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent gives up its write ends, otherwise the read ends would never report the end of the
  // output.
  out_write.reset();
  err_write.reset();
  if (spawn_error != 0) return fail(std::strerror(spawn_error));

  CommandOutput output;
  // The steady clock keeps the time limit unaffected by changes to the wall clock.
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
      // The killed child is reaped here so that it does not remain as a zombie; the output read so
      // far is discarded.
      while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
      return fail("command timed out");
    }
    // poll skips an entry with descriptor -1. A finished pipe left in the set would report a
    // hang-up at once, each time, and the loop would spin.
    std::array<pollfd, 2> fds{pollfd{out_open ? out_read.get() : -1, POLLIN, 0},
                              pollfd{err_open ? err_read.get() : -1, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The cast rounds down, so the added 1 keeps the last fraction of a millisecond from becoming
    // a zero wait. poll does not wake for the child's exit, hence the caps: with 200 ms left and a
    // pipe open it waits at most 50 ms, with both closed 5 ms.
    int slice = static_cast<int>(std::min<long long>(left + 1, out_open || err_open ? 50 : 5));
    ::poll(fds.data(), fds.size(), slice);
    if (out_open) out_open = drain(out_read.get(), output.out, limits.output_limit);
    if (err_open) err_open = drain(err_read.get(), output.err, limits.output_limit);
    pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
    if (done == pid) reaped = true;
  }
  // The child may have written between the last drain and its exit, so what remains in the pipes
  // is collected once more.
  if (out_open) drain(out_read.get(), output.out, limits.output_limit);
  if (err_open) drain(err_read.get(), output.err, limits.output_limit);
  // A child ended by a signal has no exit code and is reported as -1.
  output.exit_status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return output;
}

}  // namespace qel::desktop
