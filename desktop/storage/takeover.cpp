#include "desktop/storage/takeover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/storage/private_file.h"
#include "desktop/storage/system_error.h"

namespace qel::desktop {
namespace {

// Far beyond any of these documents (the layout's limit is 1,000,000 bytes).
constexpr off_t LARGEST = 16 * 1024 * 1024;
constexpr std::string_view LABELS = "session-labels";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The files of the state directory that are read back at a later start.
bool lasting_file(std::string_view name) {
  return name == "workspace-layout.json" || name == "workspace-tabs.json" ||
         name == "ui-state.json" || name == "devices.json" || name == "external-hosts.json" ||
         starts_with(name, "workspace-layout.json.unreadable-") ||
         starts_with(name, "workspace-tabs.corrupt-") ||
         (ends_with(name, ".recipe.json") && name.size() > std::string_view(".recipe.json").size());
}

bool ours(const struct stat& status) { return status.st_uid == ::geteuid(); }

bool private_folder(const struct stat& status) {
  return S_ISDIR(status.st_mode) && ours(status) && (status.st_mode & 077) == 0;
}

Error failure(const std::string& what) {
  return fail(system_error_text(errno)).context("take over " + what);
}

bool newer(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

struct Source {
  OwnedDescriptor fd;
  struct stat status {};
};

// A regular file of ours, opened without following a link; nothing for anything else.
std::optional<Source> open_ours(int folder, const std::string& name) {
  Source source{OwnedDescriptor(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))};
  if (source.fd.get() < 0 || ::fstat(source.fd.get(), &source.status) != 0) return std::nullopt;
  if (!S_ISREG(source.status.st_mode) || !ours(source.status)) return std::nullopt;
  return source;
}

Result<std::string> read_all(int fd) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(system_error_text(errno));
    if (got == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
    if (static_cast<off_t>(bytes.size()) > LARGEST) return fail("file too large");
  }
}

// Writes the bytes to a new temporary file in the folder, with the mode and times of the old
// file, flushed to disk; returns its name.
Result<std::string> staged_copy(int folder, const std::string& bytes, const struct stat& old) {
  static std::atomic<unsigned> counter = 0;
  for (;;) {
    std::string name = ".takeover-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    OwnedDescriptor fd(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno == EEXIST) continue;
    if (fd.get() < 0) return fail(system_error_text(errno));
    std::string_view rest = bytes;
    bool written = true;
    while (written && !rest.empty()) {
      ssize_t wrote = ::write(fd.get(), rest.data(), rest.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0)
        written = false;
      else
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    const timespec times[2] = {old.st_atim, old.st_mtim};
    if (!written || ::fchmod(fd.get(), old.st_mode & 0777) != 0 ||
        ::futimens(fd.get(), times) != 0 || ::fsync(fd.get()) != 0 || fd.close() != 0) {
      const int error = errno ? errno : EIO;
      ::unlinkat(folder, name.c_str(), 0);
      return fail(system_error_text(error));
    }
    return name;
  }
}

// Gives `from` the first free name `<name>.earlier-<n>`, never replacing anything.
Status keep_beside(int folder, const std::string& from, const std::string& name) {
  for (int n = 1;; ++n) {
    const std::string beside = name + ".earlier-" + std::to_string(n);
    if (::linkat(folder, from.c_str(), folder, beside.c_str(), 0) == 0) {
      ::unlinkat(folder, from.c_str(), 0);
      return {};
    }
    if (errno != EEXIST) return fail(system_error_text(errno));
  }
}

enum class OnConflict { keep_both, newer_only };

Status move_file(int from, int to, const std::string& name, const std::string& shown,
                 OnConflict conflict) {
  auto source = open_ours(from, name);
  if (!source) return {};  // a link, a folder, another account's file or gone: left alone
  if (source->status.st_size > LARGEST) return {};
  auto bytes = read_all(source->fd.get());
  if (!bytes) return bytes.error().context("take over " + shown);
  auto staged = staged_copy(to, *bytes, source->status);
  if (!staged) return staged.error().context("take over " + shown);
  bool placed = ::linkat(to, staged->c_str(), to, name.c_str(), 0) == 0;
  if (!placed && errno != EEXIST) {
    auto error = failure(shown);
    ::unlinkat(to, staged->c_str(), 0);
    return error;
  }
  if (placed) {
    ::unlinkat(to, staged->c_str(), 0);
  } else {
    // The lasting directory has one already.
    auto present = open_ours(to, name);
    auto present_bytes = present ? read_all(present->fd.get()) : Result<std::string>(fail(""));
    const bool same = present_bytes && *present_bytes == *bytes;
    const bool old_is_newer = present && newer(source->status, present->status);
    if (same || (conflict == OnConflict::newer_only && !old_is_newer)) {
      ::unlinkat(to, staged->c_str(), 0);
    } else if (!old_is_newer) {
      if (auto kept = keep_beside(to, *staged, name); !kept) {
        return kept.error().context("take over " + shown);
      }
    } else {
      // The old one is newer: it takes the name, the present one steps aside (or goes, for a
      // label), each step a link that never replaces anything.
      if (conflict == OnConflict::keep_both) {
        if (auto kept = keep_beside(to, name, name); !kept) {
          ::unlinkat(to, staged->c_str(), 0);
          return kept.error().context("take over " + shown);
        }
      } else if (::unlinkat(to, name.c_str(), 0) != 0) {
        auto error = failure(shown);
        ::unlinkat(to, staged->c_str(), 0);
        return error;
      }
      if (::linkat(to, staged->c_str(), to, name.c_str(), 0) != 0) {
        auto error = failure(shown);
        ::unlinkat(to, staged->c_str(), 0);
        return error;
      }
      ::unlinkat(to, staged->c_str(), 0);
    }
  }
  // On disk in the new place before it leaves the old.
  if (::fsync(to) != 0) return failure(shown);
  if (::unlinkat(from, name.c_str(), 0) != 0 && errno != ENOENT) return failure(shown);
  return {};
}

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  int listing = ::dup(folder);
  if (listing < 0) return names;
  DIR* directory = ::fdopendir(listing);
  if (!directory) {
    ::close(listing);
    return names;
  }
  ::rewinddir(directory);
  while (dirent* entry = ::readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(directory);
  return names;
}

// A folder of ours, opened without following a link; a private one only when asked (a folder
// inside the private state directory is made with the default mode, and its parent guards it).
OwnedDescriptor open_our_folder(int at, const char* path, bool private_only) {
  OwnedDescriptor fd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      !ours(status) || (private_only && !private_folder(status))) {
    return OwnedDescriptor();
  }
  return fd;
}

Status move_labels(int from, int to) {
  OwnedDescriptor old_labels = open_our_folder(from, std::string(LABELS).c_str(), false);
  if (old_labels.get() < 0) return {};
  if (::mkdirat(to, std::string(LABELS).c_str(), 0700) != 0 && errno != EEXIST) {
    return failure(std::string(LABELS));
  }
  OwnedDescriptor new_labels(
      ::openat(to, std::string(LABELS).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (new_labels.get() < 0) return failure(std::string(LABELS));
  for (const std::string& name : names_in(old_labels.get())) {
    QEL_TRY(move_file(old_labels.get(), new_labels.get(), name, std::string(LABELS) + "/" + name,
                      OnConflict::newer_only));
  }
  ::unlinkat(from, std::string(LABELS).c_str(), AT_REMOVEDIR);  // only once it is empty
  return {};
}

}  // namespace

Status take_over_lasting_files(const std::filesystem::path& from, const std::filesystem::path& to) {
  OwnedDescriptor old_place = open_our_folder(AT_FDCWD, from.c_str(), true);
  if (old_place.get() < 0) return {};
  OwnedDescriptor new_place(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (new_place.get() < 0) return failure(to.string());
  // Another service starting now waits here, and then finds nothing left to take.
  while (::flock(new_place.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failure(to.string());
  }
  for (const std::string& name : names_in(old_place.get())) {
    if (lasting_file(name)) {
      QEL_TRY(move_file(old_place.get(), new_place.get(), name, name, OnConflict::keep_both));
    }
  }
  return move_labels(old_place.get(), new_place.get());
}

}  // namespace qel::desktop
