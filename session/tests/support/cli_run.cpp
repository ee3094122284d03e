/*
 * Runs the built qel-terminal as a child process and collects what it prints, and cleans up the
 * detached keepers such runs leave behind. SessionDir puts its own state directory in front of the
 * arguments and hands them to run_cli, which forks, execs and drains both pipes under a deadline.
 * Sessions made that way outlive the command, so read_until talks to their keeper directly through
 * the client call. Since those keepers are not children of the test, keepers_of finds them by
 * scanning the command lines in /proc, and the destructor kills what it finds.
 */
#include "session/tests/support/cli_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "session/client.h"

extern char** environ;

namespace qel::session::testing {

CliRun run_cli(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  std::vector<std::string> words = {QEL_BIN_DIR "/qel-terminal"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The argument array holds pointers into the strings of words, so words must be complete before
  // this loop and stay unchanged until execve. The same holds for environment and envp below.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Keepers left behind by a test that crashed end soon after their program does.
  std::vector<std::string> environment = {"QEL_TERMINAL_EXITED_RETENTION_SECS=5"};
  // An inherited setting of this name is left out, so the program finds one value for it and not
  // two competing ones.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("QEL_TERMINAL_EXITED_RETENTION_SECS=")) {
      environment.emplace_back(*entry);
    }
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If the test process was gone
    // before that, the parent pid has already changed, and the child must end by itself.
    if (::getppid() != parent) ::_exit(126);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The write ends had to be closed in the parent first: a pipe reports its end only when the last
  // copy of its write end is closed, and the loop below waits for that on both pipes.
  CliRun result;
  auto give_up = std::chrono::steady_clock::now() + timeout;
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "qel-terminal did not finish in time";
      ::kill(pid, SIGKILL);
      break;
    }
    // A finished stream gets descriptor -1, which poll skips with revents 0, so the other one can
    // be waited for alone. Both are drained together because a child blocked on one full pipe
    // would never finish the other.
    pollfd fds[2] = {{open[0] ? out[0] : -1, POLLIN, 0}, {open[1] ? err[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(i == 0 ? out[0] : err[0], buffer, sizeof buffer);
      if (n <= 0) {
        open[i] = false;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives 137, as a shell would report it.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<pid_t> keepers_of(const std::string& state_dir) {
  // The directory is matched both as given and with symbolic links resolved. If resolving fails,
  // resolved is empty and is left out of the match, so that an empty argument cannot count as the
  // directory.
  std::error_code error;
  std::string resolved = std::filesystem::canonical(state_dir, error).string();
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only names that are wholly a positive number are processes: "1234" passes, while "self"
    // stops at its first letter.
    if (*end != '\0' || pid <= 0) continue;
    // A process that ended since the directory was listed reads as an empty command line, gives no
    // words and fails the size test below.
    std::string cmdline = read_file("/proc/" + std::string(entry->d_name) + "/cmdline");
    std::vector<std::string> words;
    std::stringstream stream(cmdline);
    // Arguments in cmdline are separated by NUL bytes, so one that contains spaces stays a single
    // word.
    for (std::string word; std::getline(stream, word, '\0');) words.push_back(word);
    bool keeper = false;
    bool ours = false;
    // Whole words are compared, so /tmp/qk-a does not match a keeper of /tmp/qk-ab.
    for (const auto& word : words) {
      keeper = keeper || word == "keeper";
      ours = ours || word == state_dir || (!resolved.empty() && word == resolved);
    }
    if (keeper && ours && words.size() > 1 && words[0].ends_with("qel-terminal")) {
      pids.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return pids;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

SessionDir::SessionDir() = default;

SessionDir::~SessionDir() {
  // This body runs before dir_ is destroyed, so the keepers are sent their kill while the path can
  // still be resolved and before the directory is removed.
  for (pid_t pid : keepers_of(path())) ::kill(pid, SIGKILL);
}

CliRun SessionDir::run(const std::vector<std::string>& arguments) const {
  std::vector<std::string> words = {"--state-dir", path()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return run_cli(words);
}

std::string SessionDir::create(const std::vector<std::string>& words) const {
  std::vector<std::string> arguments = {"new", "--"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  CliRun made = run(arguments);
  EXPECT_EQ(made.status, 0) << made.err;
  // The expected output is a 32-character id and one closing byte, 33 in all; the last byte is
  // dropped from the result.
  if (made.out.size() != 33) {
    ADD_FAILURE() << "new printed: " << made.out;
    return "";
  }
  return made.out.substr(0, 32);
}

std::string SessionDir::read_until(const std::string& id, const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  std::string output;
  std::uint64_t cursor = 0;
  auto give_up = std::chrono::steady_clock::now() + timeout;
  // The search covers everything read so far, so a text split over two chunks is still found.
  while (output.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    auto answer = session::call(path(), id, protocol::op::Read{cursor});
    auto* chunk = answer ? std::get_if<protocol::response::Output>(&*answer) : nullptr;
    if (chunk == nullptr) break;
    output.append(chunk->data.begin(), chunk->data.end());
    cursor = chunk->next;
    // An empty chunk means the cursor has caught up: after the exit nothing more will come,
    // otherwise the loop pauses before asking again. Chunks with data are followed up at once.
    if (chunk->data.empty()) {
      if (chunk->exited) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return output;
}

}  // namespace qel::session::testing
