/*
 * Derives a user's state and lasting directories from the environment and the account database,
 * and creates private directories. The lasting directory depends on the state directory's name
 * and, for the default one, on the home lookup. Creation is separate and takes whatever path its
 * caller settled on.
 */
#include "protocol/state_places.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qel {
namespace {

bool absolute(const char* path) { return path && path[0] == '/'; }

std::optional<std::string> home() {
  if (const char* home = std::getenv("HOME"); absolute(home)) return std::string(home);
  if (const passwd* entry = ::getpwuid(::geteuid()); entry && absolute(entry->pw_dir)) {
    // Copied at once, because the entry is the library's storage and a later lookup may overwrite
    // it.
    return std::string(entry->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::string default_state_dir() { return "/tmp/qel-terminal-" + std::to_string(::geteuid()); }

std::optional<std::string> default_lasting_dir() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); absolute(state)) {
    return std::string(state) + "/qel-terminal";
  }
  auto folder = home();
  if (!folder) return std::nullopt;
  return *folder + "/.local/state/qel-terminal";
}

std::string lasting_dir_for(const std::string& state_dir) {
  // Compared as text, so a trailing slash already makes it a chosen folder.
  if (state_dir != default_state_dir()) return state_dir;
  return default_lasting_dir().value_or(state_dir);
}

Status make_private_dir(const std::string& path) {
  // Parents first, each made private when made here; an existing one is left as it is.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    // For /a/b/c this makes /a, then /a/b.
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(std::strerror(errno)).context("create " + parent);
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(std::strerror(errno)).context("create " + path);
  }
  struct stat info {};
  // Runs after mkdir because EEXIST lets through an entry of whatever kind; lstat does not follow
  // a final link.
  if (::lstat(path.c_str(), &info) != 0) return fail(std::strerror(errno)).context(path);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return fail("Unsafe state directory " + path);
  }
  return {};
}

}  // namespace qel
