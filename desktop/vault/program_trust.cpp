#include "desktop/vault/program_trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <set>
#include <vector>

#include "desktop/storage/private_file.h"
#include "desktop/storage/system_error.h"
#include "desktop/vault/program_header.h"

namespace qel::desktop::vault {
namespace {

// As many symbolic links as the kernel follows in one path.
constexpr int LINK_LIMIT = 40;
// As many "#!" interpreters as the kernel follows for one start.
constexpr int INTERPRETER_LIMIT = 5;
// Libraries found in a program's own library folders, and theirs, looked at for one run.
constexpr std::size_t FILE_LIMIT = 256;

bool trusted_owner(uid_t uid, uid_t owner) { return uid == owner || uid == 0; }

std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Why another account can change the entry `path` with `status`, or "".
std::string untrusted_entry(std::string_view what, const std::string& path,
                            const struct stat& status, uid_t owner) {
  const std::string named = std::string(what) + " " + path;
  if (!trusted_owner(status.st_uid, owner)) {
    return named + " belongs to another account (uid " + std::to_string(status.st_uid) + ")";
  }
  if (S_ISLNK(status.st_mode)) return "";  // a link's own mode means nothing
  // A sticky folder lets each account remove or rename only its own entries.
  if (S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX)) return "";
  if (status.st_mode & S_IWOTH) return named + " is writable by every account";
  if (status.st_mode & S_IWGRP) {
    return named + " is writable by its group (gid " + std::to_string(status.st_gid) + ")";
  }
  return "";
}

// What the dynamic loader makes of a library folder entry: $ORIGIN and ${ORIGIN} stand for the
// folder of the file itself. Fails with the reason for an entry it cannot judge.
Result<std::string> library_folder(std::string entry, const std::string& origin) {
  for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
    for (auto at = entry.find(token); at != std::string::npos; at = entry.find(token, at)) {
      entry.replace(at, std::string_view(token).size(), origin);
      at += origin.size();
    }
  }
  for (const char* token : {"$LIB", "${LIB}", "$PLATFORM", "${PLATFORM}"}) {
    if (entry.find(token) != std::string::npos) {
      return fail("library folder " + entry + " depends on the loader's " + token);
    }
  }
  if (!entry.starts_with("/")) {
    return fail("library folder \"" + entry + "\" is relative to the working folder");
  }
  return entry;
}

// The checks of one run's started files, each file looked at once.
class StartedFiles {
 public:
  explicit StartedFiles(uid_t owner) : owner_(owner) {}

  // Why another account could change what the file open as `fd` starts, or "". `origin` is
  // what $ORIGIN stands for in its library folders.
  std::string of(int fd, const std::string& canonical, const std::string& origin,
                 std::string_view role, int interpreters) {
    auto header = read_program_header(fd);
    if (!header) return std::string(role) + " " + canonical + ": " + header.message();
    if (header->interpreter) {
      const std::string& interpreter = *header->interpreter;
      if (!interpreter.starts_with("/")) {
        return "interpreter \"" + interpreter + "\" of " + canonical +
               " is relative to the working folder";
      }
      if (header->script && interpreters >= INTERPRETER_LIMIT) {
        return "interpreter " + interpreter + " of " + canonical +
               " is more interpreters deep than the kernel follows";
      }
      auto why = file("interpreter", interpreter, interpreters + (header->script ? 1 : 0));
      if (!why.empty()) return why;
    }
    return libraries(*header, origin);
  }

 private:
  // Opens `path`, walks it, checks that the walk reached the file opened, and what it starts.
  // A library's $ORIGIN is the folder it was found in; a program's, that of its canonical path.
  std::string file(std::string_view role, const std::string& path, int interpreters,
                   bool library = false) {
    const std::string named = std::string(role) + " " + path;
    OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return named + ": " + system_error_text(errno);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return named + ": " + system_error_text(errno);
    auto walk = walk_trusted(path, role, owner_);
    if (!walk) return named + ": " + walk.message();
    if (!walk->untrusted.empty()) return walk->untrusted;
    if (walk->status.st_dev != opened.st_dev || walk->status.st_ino != opened.st_ino) {
      return named + " changed while it was looked at";
    }
    if (!S_ISREG(opened.st_mode)) return named + " is not a regular file";
    if (!seen_.insert(walk->canonical).second) return "";
    if (seen_.size() > FILE_LIMIT) return named + ": too many libraries to look at";
    const std::string origin = parent_of(library ? path : walk->canonical);
    return of(fd.get(), walk->canonical, origin, role, interpreters);
  }

  // The folders that the file's own RPATH and RUNPATH name, and the libraries it needs there.
  std::string libraries(const ProgramHeader& header, const std::string& origin) {
    std::vector<std::string> folders;
    for (const auto& entry : header.library_folders) {
      auto folder = library_folder(entry, origin);
      if (!folder) return folder.message();
      auto walk = walk_trusted(*folder, "library folder", owner_);
      // A folder that is missing, or not a folder, where every folder before it is trusted
      // stays so: no other account can make it.
      if (!walk) continue;
      if (!walk->untrusted.empty()) return walk->untrusted;
      if (!S_ISDIR(walk->status.st_mode)) continue;
      folders.push_back(walk->canonical);
    }
    for (const auto& name : header.needed) {
      if (name.find('/') != std::string::npos) {
        if (!name.starts_with("/")) {
          return "library \"" + name + "\" is relative to the working folder";
        }
        auto why = file("library", name, 0, true);
        if (!why.empty()) return why;
        continue;
      }
      for (const auto& folder : folders) {
        const std::string path = folder + "/" + name;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) continue;
        auto why = file("library", path, 0, true);
        if (!why.empty()) return why;
        break;
      }
    }
    return "";
  }

  uid_t owner_;
  std::set<std::string> seen_;
};

}  // namespace

Result<Walk> walk_trusted(const std::string& path, std::string_view role, uid_t owner) {
  if (!path.starts_with("/")) return fail("not an absolute path");
  Walk walk;
  walk.canonical = "/";
  if (::lstat("/", &walk.status) != 0) return fail(system_error_text(errno));
  walk.untrusted = untrusted_entry("folder", "/", walk.status, owner);
  if (!walk.untrusted.empty()) return walk;
  auto rest = components(path);
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      walk.canonical = parent_of(walk.canonical);
      if (::lstat(walk.canonical.c_str(), &walk.status) != 0) return fail(system_error_text(errno));
      continue;
    }
    const std::string next = (walk.canonical == "/" ? "" : walk.canonical) + "/" + name;
    struct stat status {};
    if (::lstat(next.c_str(), &status) != 0) return fail(system_error_text(errno));
    const bool last = rest.empty();
    const std::string_view what = S_ISLNK(status.st_mode)   ? "link"
                                  : last                    ? role
                                  : S_ISDIR(status.st_mode) ? "folder"
                                                            : role;
    walk.untrusted = untrusted_entry(what, next, status, owner);
    if (!walk.untrusted.empty()) {
      walk.canonical = next;
      walk.status = status;
      return walk;
    }
    if (S_ISLNK(status.st_mode)) {
      if (++links > LINK_LIMIT) return fail(system_error_text(ELOOP));
      std::string target(PATH_MAX, '\0');
      const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
      if (length < 0) return fail(system_error_text(errno));
      target.resize(static_cast<std::size_t>(length));
      auto inside = components(target);
      rest.insert(rest.begin(), inside.begin(), inside.end());
      if (target.starts_with("/")) walk.canonical = "/";
      continue;
    }
    if (!S_ISDIR(status.st_mode) && !last) return fail(system_error_text(ENOTDIR));
    walk.canonical = next;
    walk.status = status;
  }
  return walk;
}

std::string untrusted_started_files(int fd, const std::string& canonical, uid_t owner) {
  return StartedFiles(owner).of(fd, canonical, parent_of(canonical), "program", 0);
}

}  // namespace qel::desktop::vault
