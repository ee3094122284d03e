/*
 * Starts a program on a new pseudo-terminal and returns its process id with the master side.
 * Whatever allocates or searches (program path, working directory, argument and environment
 * arrays) is done before the fork, so the child works on memory that is ready. The child reports a
 * failed step by writing errno to a pipe that a successful exec closes, and the parent's read of
 * that pipe tells the two outcomes apart. Filtering the environment is a separate step: the spawn
 * uses the one in its spec as given.
 */
#include "session/child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace qel::session {
namespace {

// Matched at the start of a name, so TMUX covers both TMUX and TMUX_PANE.
constexpr std::array<std::string_view, 6> kLauncherPrefixes = {
    "CLAUDE_CODE_", "ITERM_", "TMUX", "KITTY_", "WEZTERM_", "VSCODE_"};
constexpr std::array<std::string_view, 12> kLauncherNames = {"CLAUDECODE",
                                                             "CLAUDE_PID",
                                                             "CLAUDE_EFFORT",
                                                             "AI_AGENT",
                                                             "TERM_SESSION_ID",
                                                             "TERM_PROGRAM",
                                                             "TERM_PROGRAM_VERSION",
                                                             "TERM_FEATURES",
                                                             "LC_TERMINAL",
                                                             "LC_TERMINAL_VERSION",
                                                             "COLORFGBG",
                                                             "WINDOWID"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSessionVariables = {{
    {"TERM", "xterm-256color"},
    {"TERM_PROGRAM", "QEL-Terminal"},
    {"TERM_PROGRAM_VERSION", "0.1.0-dev"},
}};
// An exec resets caught signals by itself but keeps ignored ones ignored, so without this list a
// SIGPIPE ignored in the keeper would stay ignored in the program.
constexpr std::array<int, 7> kDefaultSignals = {SIGCHLD, SIGHUP,  SIGINT, SIGQUIT,
                                                SIGTERM, SIGALRM, SIGPIPE};

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Smallest code point for each length, indexed by length: the bytes C0 80 decode to 0, below
    // 0x80, and are refused as an overlong form. Surrogates and values above 0x10FFFF fail the
    // same test.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::optional<std::string> lookup(const std::vector<std::string>& environment,
                                  std::string_view name) {
  for (const auto& entry : environment) {
    // The size test leaves out an entry with no '=': its whole text counts as the name, and the
    // substr below would start past its end and throw.
    if (variable_name(entry) == name && entry.size() > name.size()) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string account_home() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

// A requested directory that does not exist gives way silently to HOME. HOME itself is not checked
// here; if it is unusable, the child's chdir fails and the spawn returns that error.
std::string working_directory(const ChildSpec& spec) {
  if (spec.cwd && is_directory(*spec.cwd)) return *spec.cwd;
  if (auto home = lookup(spec.environment, "HOME"); home && !home->empty()) return *home;
  return account_home();
}

// The program along the PATH of the child's environment, as exec would find it.
Result<std::string> resolve_program(const std::string& program,
                                    const std::vector<std::string>& environment) {
  // Taken unchecked: execve reports a bad path, and a relative one is resolved after the child's
  // chdir, against the session's directory.
  if (program.find('/') != std::string::npos) return program;
  std::string search_path;
  if (auto path = lookup(environment, "PATH")) {
    search_path = *path;
  } else {
    char buffer[256];
    std::size_t length = ::confstr(_CS_PATH, buffer, sizeof buffer);
    search_path = length > 0 && length <= sizeof buffer ? buffer : "/bin:/usr/bin";
  }
  std::size_t begin = 0;
  // The <= lets a trailing colon count as an empty entry, the current directory: for "/bin:" begin
  // becomes 5, equal to the size, and one more pass tries ".".
  while (begin <= search_path.size()) {
    std::size_t end = search_path.find(':', begin);
    if (end == std::string::npos) end = search_path.size();
    std::string dir = search_path.substr(begin, end - begin);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    begin = end + 1;
  }
  return Error{os_message(ENOENT)}.context("spawn " + program);
}

// The result points into `strings`, which must outlive it and stay unmodified; the closing null is
// the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Closes every descriptor above 2 but `kept`.
void close_descriptors_except(int kept) {
  // With kept 7 this closes 3 to 6 and the next call 8 upwards; with kept 3 there is nothing below
  // it to close.
  if (kept > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(kept - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(std::max(kept + 1, 3)), ~0U, 0U);
}

// Runs in the forked child: only async-signal-safe calls. A failure writes errno to the
// close-on-exec pipe and ends the child.
[[noreturn]] void exec_child(int slave, int report, const char* cwd, const char* program,
                             char* const* argv, char* const* envp) {
  auto fail = [report]() {
    int error = errno;
    ssize_t ignored = ::write(report, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  };
  // TIOCSCTTY needs a session leader without a controlling terminal, so setsid comes first.
  if (::setsid() < 0) fail();
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail();
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(slave, target) < 0) fail();
  }
  if (slave > 2) ::close(slave);
  close_descriptors_except(report);
  if (::chdir(cwd) < 0) fail();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Dispositions are reset before the mask is emptied, so one of these signals held back until
  // then meets the default action, not a handler inherited from the keeper.
  for (int signal_number : kDefaultSignals) ::sigaction(signal_number, &action, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(program, argv, envp);
  fail();
  ::_exit(127);
}

}  // namespace

bool launcher_session_var(std::string_view name) {
  for (auto prefix : kLauncherPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  for (auto exact : kLauncherNames) {
    if (name == exact) return true;
  }
  return false;
}

// Inherited copies of the session variables are dropped before the new ones are appended, so each
// of those names occurs once.
std::vector<std::string> child_environment(const std::vector<std::string>& keeper_environment) {
  std::vector<std::string> result;
  for (const auto& entry : keeper_environment) {
    std::string_view name = variable_name(entry);
    if (valid_utf8(name) && launcher_session_var(name)) continue;
    bool replaced = false;
    for (auto [variable, value] : kSessionVariables) replaced = replaced || name == variable;
    if (!replaced) result.push_back(entry);
  }
  for (auto [variable, value] : kSessionVariables) {
    result.push_back(std::string(variable) + "=" + std::string(value));
  }
  return result;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) result.emplace_back(*entry);
  return result;
}

Result<Child> spawn_child(const ChildSpec& spec) {
  if (spec.command.empty()) return fail("no command to run");
  auto program = resolve_program(spec.command.front(), spec.environment);
  if (!program) return program.error();
  std::string cwd = working_directory(spec);
  std::vector<std::string> arguments = spec.command;
  std::vector<std::string> environment = spec.environment;
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);

  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = spec.cols;
  size.ws_row = spec.rows;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    return Error{os_message(errno)}.context("open pseudo-terminal");
  }
  Fd master_fd(master);
  Fd slave_fd(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error{os_message(errno)};
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return Error{os_message(errno)}.context("spawn " + spec.command.front());
  if (pid == 0) {
    exec_child(slave, report[1], cwd.c_str(), program->c_str(), argv.data(), envp.data());
  }
  // A slave left open in the keeper would stop the master from reporting a hangup when the
  // program's side closes.
  slave_fd.reset();
  // This must precede the read below: while the keeper held a write end, that read would never see
  // end of file after a successful exec.
  report_write.reset();

  int error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  // Zero bytes mean that exec closed the pipe and the program runs. A positive count brings the
  // child's errno; that child is about to _exit(127), so the wait is short and leaves no zombie.
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error{os_message(error)}.context("spawn " + spec.command.front());
  }
  return Child{pid, std::move(master_fd)};
}

}  // namespace qel::session
