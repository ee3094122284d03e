/*
 * Creates or checks the directory that holds a session's files, and forms their paths by joining
 * text. The path helpers do not check the directory, so a caller that needs it private must also
 * run secure_dir.
 */
#include "session/state_dir.h"

#include "protocol/state_places.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::session {
namespace {

std::string join(const std::string& dir, std::string_view file) {
  std::string path = dir;
  path += '/';
  path += file;
  return path;
}

}  // namespace

// The qel:: is needed: an unqualified call would find this function itself and never end.
std::string default_state_dir() { return qel::default_state_dir(); }

Status secure_dir(const std::string& path) {
  struct stat info {};
  // The existence test follows links: a dangling link counts as nothing, and mkdir then fails.
  if (::stat(path.c_str(), &info) != 0) {
    if (::mkdir(path.c_str(), 0700) != 0) {
      return Error{std::strerror(errno)}.context("create state directory (parent must exist)");
    }
  }
  // Unlike the stat above, lstat describes a link itself, so a link to a good directory gets this
  // far and then fails S_ISDIR.
  if (::lstat(path.c_str(), &info) != 0) return Error{std::strerror(errno)};
  // Mode 0750 leaves 050 under the mask and is refused; 0700 leaves 0.
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    return fail(std::string(kUnsafeStateDir));
  }
  return {};
}

bool valid_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<std::string> socket_path(const std::string& state_dir, std::string_view id) {
  if (!valid_id(id)) return fail(std::string(kInvalidSessionId));
  std::string path = join(state_dir, std::string(id) + ".sock");
  // The "/", the 32 digits and ".sock" take 38 bytes, which leaves 62 for the directory.
  if (path.size() > kMaxSocketPath) return fail(std::string(kSocketPathTooLong));
  return path;
}

std::string recipe_path(const std::string& state_dir, std::string_view id) {
  return join(state_dir, std::string(id) + ".recipe.json");
}

}  // namespace qel::session
