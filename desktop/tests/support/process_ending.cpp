#include "desktop/tests/support/process_ending.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qel::desktop::testing {
namespace {

struct Member {
  pid_t pid = 0, parent = 0, session = 0;
};

// A running process from /proc/PID/stat; none for one that is gone or a zombie. The command
// name may hold spaces and parentheses: the fields follow its last ')'.
std::optional<Member> member(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string text(buffer, static_cast<std::size_t>(got));
  auto end = text.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(end + 1));
  char state = 0;
  pid_t group = 0;
  Member found{pid};
  if (!(fields >> state >> found.parent >> group >> found.session)) return std::nullopt;
  if (state == 'Z' || state == 'X') return std::nullopt;
  return found;
}

std::vector<Member> running() {
  std::vector<Member> all;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      continue;
    }
    if (auto found = member(std::stoi(name))) all.push_back(*found);
  }
  return all;
}

// Waits until every process of `pidfds` has ended (each descriptor reads as ready then), or the
// time is up; closes them all, and tells how many still run.
std::size_t wait_ended(std::vector<int> pidfds, std::chrono::steady_clock::time_point give_up) {
  while (!pidfds.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> events;
    for (int fd : pidfds) events.push_back({fd, POLLIN, 0});
    if (::poll(events.data(), events.size(), static_cast<int>(left.count())) < 0 &&
        errno != EINTR) {
      break;
    }
    std::vector<int> running;
    for (const pollfd& event : events) {
      if (event.revents != 0) {
        ::close(event.fd);
      } else {
        running.push_back(event.fd);
      }
    }
    pidfds = std::move(running);
  }
  for (int fd : pidfds) ::close(fd);
  return pidfds.size();
}

template <typename Belongs>
void end_all(Belongs belongs) {
  // A process in uninterruptible sleep ends only when it wakes; do not wait for ever.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Again after each round: a process may have forked before its SIGKILL.
  for (;;) {
    std::vector<int> pidfds;
    for (const auto& process : running()) {
      if (!belongs(process)) continue;
      // Signalled through its descriptor, so that a number reused meanwhile is never hit; the
      // number is looked at once more after the open, since it may have been reused before it.
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
      if (fd < 0) continue;
      if (auto again = member(process.pid); !again || !belongs(*again)) {
        ::close(fd);
        continue;
      }
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      pidfds.push_back(fd);
    }
    if (pidfds.empty() || std::chrono::steady_clock::now() > give_up) {
      for (int fd : pidfds) ::close(fd);
      return;
    }
    wait_ended(std::move(pidfds), give_up);
  }
}

}  // namespace

void end_session(pid_t session) {
  if (session <= 1) return;
  end_all([session](const Member& process) { return process.session == session; });
}

void end_sessions_from(std::span<const pid_t> leaders, std::span<const pid_t> alone) {
  auto among = [](std::span<const pid_t> pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  };
  std::vector<pid_t> sessions;
  for (pid_t leader : leaders) {
    if (leader > 1) sessions.push_back(leader);
  }
  for (const auto& process : running()) {
    if (among(leaders, process.parent) && process.session == process.pid) {
      sessions.push_back(process.pid);
    }
  }
  end_all([&](const Member& process) {
    return among(sessions, process.session) || (process.pid > 1 && among(alone, process.pid));
  });
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  return wait_ended({fd}, std::chrono::steady_clock::now() + limit) == 0;
}

std::optional<pid_t> session_of(pid_t pid) {
  auto found = member(pid);
  if (!found) return std::nullopt;
  return found->session;
}

void stop_keepers(const std::filesystem::path& state_dir) {
  const std::string marker = state_dir.string();
  std::vector<pid_t> keepers, others;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process that ends while its command line is read fails the read (ESRCH), which the
    // stream reports by throwing.
    std::string command;
    try {
      std::ifstream in(entry.path() / "cmdline");
      command.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
      continue;
    }
    if (command.find(marker) == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // A keeper leads a session of its own, and its program another: both end whole, so that no
    // program of the session outlives the test. Anything else naming the folder (a `new` that
    // is still starting a keeper) ends alone.
    (session_of(pid) == pid ? keepers : others).push_back(pid);
  }
  end_sessions_from(keepers, others);
}

pid_t keeper_pid(const std::filesystem::path& state_dir, const std::string& id) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Another test's process may end while its command line is read: copying the buffer into a
    // stream reports that as a failed read, where a stream buffer iterator would throw.
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::ostringstream read;
    read << file.rdbuf();
    const std::string cmdline = read.str();
    if (cmdline.find(std::string("keeper") + '\0' + id) != std::string::npos &&
        cmdline.find(state_dir.string()) != std::string::npos) {
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return -1;
}

}  // namespace qel::desktop::testing
