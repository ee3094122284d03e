/*
 * Unlinks a socket file only when several tests agree: the path is a socket, a connection to it is
 * refused, no running process has a keeper's command line with this id, and the path still names
 * the file looked at first. That last look comes after the slower tests because the file may be
 * replaced while they run.
 */
#include "session/stale_socket.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "session/unix_socket.h"

namespace qel::session {
namespace {

bool same_id(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A process whose command line holds the word "keeper" and then the id: a keeper of that id,
// whichever state directory it serves.
bool keeper_of_id_lives(std::string_view id) {
  DIR* proc = ::opendir("/proc");
  // Without a process list the answer is "lives", so the file stays.
  if (proc == nullptr) return true;  // not certain
  bool found = false;
  while (!found) {
    dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream file("/proc/" + std::string(name) + "/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    bool after_keeper = false;
    for (std::size_t at = 0; at < line.size() && !found;) {
      auto end = line.find('\0', at);
      if (end == std::string::npos) end = line.size();
      std::string_view word = std::string_view(line).substr(at, end - at);
      // Tested before the flag is set, so the id must come after "keeper": in "x", "keeper", id,
      // the second word sets the flag and the third matches.
      if (after_keeper && same_id(word, id)) found = true;
      if (word == "keeper") after_keeper = true;
      at = end + 1;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

bool nobody_listens(const std::string& path) {
  // Non-blocking, so that a full backlog fails at once with EAGAIN rather than holding the caller
  // up; only ECONNREFUSED counts as nobody listening.
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its closing NUL must both fit; a longer path cannot be tried, so it is not
  // reported as unused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
         errno == ECONNREFUSED;
}

bool remove_if_stale(const std::string& path, std::string_view id) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISSOCK(before.st_mode)) return false;
  if (!nobody_listens(path) || keeper_of_id_lives(id)) return false;
  // A keeper started since binds a new file: leave that one alone.
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || now.st_ino != before.st_ino ||
      now.st_dev != before.st_dev) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

}  // namespace qel::session
