/*
 * Runs the file system's server as a child process and follows it through one pipe, the child's
 * stdout. The constructor writes the source file, chooses the option and the line that belong to
 * the stall, starts the server and waits for "ready". Later waits search the same stream, which
 * told_ collects. end() serves both a failed start and the destructor, and resets what it has
 * released so that it can run again.
 */
#include "desktop/vault/tests/support/stalling_fs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qel::desktop::vault::testing {

StallingFs::StallingFs(const std::string& content, Stall stall) {
  const auto source = dir_.path() / "source";
  desktop::testing::write_file(source, content);
  std::filesystem::create_directory(mountpoint_);
  std::vector<std::string> words = {std::string(QEL_BIN_DIR) + "/qel_stalling_fs", "--source",
                                    source.string(), mountpoint_.string()};
  switch (stall) {
    case Stall::nothing:
      break;
    case Stall::reads:
      words.insert(words.end() - 1, "--stall-reads");
      held_line_ = "read";
      break;
    case Stall::attributes_after_read:
      words.insert(words.end() - 1, "--stall-attributes-after-read");
      held_line_ = "getattr";
      break;
    case Stall::opens:
      words.insert(words.end() - 1, "--stall-opens");
      held_line_ = "open";
      break;
  }
  // The pointers lead into `words`, which must not change between here and the exec.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) return;
  server_ = ::fork();
  if (server_ == 0) {
    ::dup2(told[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(told[1]);
  // Stored before the fork's result is looked at, so that end() closes it even when there is no
  // server.
  told_fd_ = told[0];
  if (server_ < 0) return;
  mounted_ = wait_told("ready", std::chrono::seconds(60));
  if (!mounted_) end();
}

StallingFs::~StallingFs() { end(); }

void StallingFs::stall_lookups() { ::kill(server_, SIGUSR1); }

bool StallingFs::wait_read_held(std::chrono::seconds limit) { return wait_told("read", limit); }

bool StallingFs::wait_held(std::chrono::seconds limit) {
  // Stall::nothing leaves held_line_ empty: there is nothing to wait for, and the answer is false
  // at once.
  return !held_line_.empty() && wait_told(held_line_, limit);
}

// Lines stay in told_ once read, so a second wait for the same line returns true immediately,
// without a new request.
bool StallingFs::wait_told(const std::string& line, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // The newlines on both sides match whole lines only: in "ready\nread\n", "read" is found as the
  // second line and not inside "ready". The one put in front of told_ lets its first line match
  // too.
  while (("\n" + told_).find("\n" + line + "\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    pollfd entry{told_fd_, POLLIN, 0};
    if (left.count() <= 0) return false;
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[256];
    const ssize_t got = ::read(told_fd_, buffer, sizeof buffer);
    if (got <= 0) return false;  // it ended
    told_.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

void StallingFs::end() {
  if (server_ > 0) {
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
    server_ = -1;
  }
  if (told_fd_ >= 0) ::close(told_fd_);
  told_fd_ = -1;
  // A killed server does not unmount. MNT_DETACH takes the mount out of the tree even while a
  // process still has the program open.
  if (mounted_) ::umount2(mountpoint_.c_str(), MNT_DETACH);
  mounted_ = false;
}

}  // namespace qel::desktop::vault::testing
