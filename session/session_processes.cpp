/*
 * Each call walks /proc afresh, reads the session number from every process's stat line and keeps
 * the live processes that match. The hangup is one such walk followed by two signals to each
 * process found. Nothing is kept between calls, so the list is a snapshot: processes may start or
 * end while it is being made.
 */
#include "session/session_processes.h"

#include <dirent.h>
#include <signal.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace qel::session {
namespace {

struct Stat {
  char state = 0;
  long session = 0;
  std::string name;
};

// Fields of /proc/<pid>/stat: the name between the first "(" and the last ")", then the
// state, parent, process group and session.
bool read_stat(const std::string& pid, Stat& stat) {
  std::ifstream file("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(file, line)) return false;
  auto open = line.find('(');
  // The name may itself hold spaces and parentheses: "7 (a) b) S 1 7 7" gives the name "a) b" and
  // leaves " S 1 7 7" for the fields after it.
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  stat.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  long parent = 0;
  long group = 0;
  return static_cast<bool>(rest >> stat.state >> parent >> group >> stat.session);
}

}  // namespace

std::vector<SessionProcess> session_processes(pid_t session) {
  std::vector<SessionProcess> found;
  if (session <= 0) return found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    std::string_view name = entry->d_name;
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // /proc also has entries such as "self" and "meminfo"; a process is a name that is a number to
    // its last character.
    if (error != std::errc() || end != name.data() + name.size()) continue;
    Stat stat;
    if (!read_stat(std::string(name), stat)) continue;
    if (stat.session == session && stat.state != 'Z' && stat.state != 'X') {
      found.push_back({pid, stat.name});
    }
  }
  ::closedir(proc);
  return found;
}

void hang_up_session(pid_t session) {
  for (const auto& process : session_processes(session)) {
    ::kill(process.pid, SIGHUP);
    ::kill(process.pid, SIGCONT);
  }
}

}  // namespace qel::session
