/*
 * Loads and saves the session file. Both directions pass through valid_session: load applies it
 * after decoding, save before it touches the disk, so an invalid session neither comes out nor
 * goes in. save then makes the folders, compares the encoded bytes with the file and replaces it
 * only when they differ. Errors come back as values, with the system's text where there is one.
 */
#include "app/browser/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "desktop/storage/private_file.h"

namespace qel::app::browser {
namespace {

SessionStoreError system_error(int error) { return {SessionStoreError::other, std::strerror(error)}; }

// Creates the folder and any missing parents, each new one 0700.
std::optional<SessionStoreError> make_folders(const std::filesystem::path& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return std::nullopt;
    return system_error(ENOTDIR);
  }
  // Parents are made first, because mkdir creates a single level. The recursion ends at a folder
  // that exists, at the root, which is its own parent, or at a relative path with no parent.
  if (folder.has_parent_path() && folder.parent_path() != folder)
    if (auto error = make_folders(folder.parent_path())) return error;
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return system_error(errno);
  return std::nullopt;
}

}  // namespace

std::filesystem::path SessionStore::default_directory(const std::string& application_id) {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // Only an absolute XDG_DATA_HOME is used; a relative or empty one falls back to the home folder.
  if (data && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "") / ".local" / "share";
  }
  return base / "qel-terminal" / application_id;
}

SessionStoreResult<Session> SessionStore::load() const {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, which the
  // regular-file test below then refuses.
  desktop::OwnedDescriptor fd(::open(file().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    return {std::nullopt, system_error(errno)};
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return {std::nullopt, system_error(errno)};
  // Only a regular file has a size to trust.
  if (!S_ISREG(status.st_mode) || status.st_size < 0 || static_cast<std::size_t>(status.st_size) >= SESSION_SIZE_LIMIT)
    return {std::nullopt, SessionStoreError{SessionStoreError::too_large, {}}};
  // The file may have grown since: read one byte past the largest accepted size.
  auto bytes = desktop::read_descriptor(fd.get(), SESSION_SIZE_LIMIT);
  if (!bytes) return {std::nullopt, SessionStoreError{SessionStoreError::other, bytes.message()}};
  if (bytes->size() >= SESSION_SIZE_LIMIT) return {std::nullopt, SessionStoreError{SessionStoreError::too_large, {}}};
  auto session = decode_session(*bytes);
  if (!session) return {std::nullopt, SessionStoreError{SessionStoreError::other, "The saved tabs are not a document of the expected form."}};
  if (!valid_session(*session)) return {std::nullopt, SessionStoreError{SessionStoreError::invalid, {}}};
  return {std::move(session), std::nullopt};
}

std::optional<SessionStoreError> SessionStore::save(const Session& session) const {
  if (!valid_session(session)) return SessionStoreError{SessionStoreError::invalid, {}};
  if (auto error = make_folders(directory_)) return error;
  const std::string bytes = encode_session(session);
  {
    // This block only looks for a reason to skip the write. If the file is missing, is a symbolic
    // link, cannot be read or differs, control falls through to the replacement.
    desktop::OwnedDescriptor fd(::open(file().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() >= 0) {
      struct stat status {};
      if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) &&
          static_cast<std::size_t>(status.st_size) == bytes.size()) {
        // The one extra byte lets a file that has grown since fstat compare as different.
        auto current = desktop::read_descriptor(fd.get(), bytes.size() + 1);
        if (current && *current == bytes) return std::nullopt;
      }
    }
  }
  // The temporary is born 0600 (O_EXCL, no link followed), flushed, renamed over the file and
  // the folder flushed: the session is never visible with a wider mode or half written.
  if (auto written = desktop::replace_private(file(), bytes); !written)
    return SessionStoreError{SessionStoreError::other, written.message()};
  return std::nullopt;
}

}  // namespace qel::app::browser
