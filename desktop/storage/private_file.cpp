/*
 * Reads and writes small files for the service, with checks on who may read them and on what kind
 * of file a path leads to. Writes pass through one loop that finishes partial writes, and then
 * either fill the named file directly or fill a temporary one that is renamed over the target.
 * Reads pass through one bounded loop, and the checks before it look at the open descriptor, so
 * the file checked is the file read. Failures come back as an error text, an empty optional or an
 * outcome, depending on the function.
 */
#include "desktop/storage/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

namespace qel::desktop {
namespace {

// Takes the error number as an argument so that callers read errno right after the failed call,
// before another call can change it.
Error os_error(const char* what, int error) {
  return fail(std::string(what) + ": " + std::system_category().message(error));
}

// A write may accept only part of the bytes, so the loop drops what was taken and goes on with the
// rest. Empty input succeeds without a call.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error("write failed", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Takes the descriptor over and checks its close, because some file systems report a failed write
// only then.
Status write_open_file(OwnedDescriptor file, std::string_view bytes) {
  QEL_TRY(write_all(file.get(), bytes));
  if (file.close() != 0) return os_error("close failed", errno);
  return {};
}

// The mode, less the umask, applies only when this open creates the file; an existing one is
// emptied and keeps its mode. A symbolic link as the last component makes the open fail.
Status write_with_mode(int folder_fd, const char* path, std::string_view bytes, mode_t mode) {
  OwnedDescriptor file(
      ::openat(folder_fd, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (file.get() < 0) return os_error("open failed", errno);
  return write_open_file(std::move(file), bytes);
}

// A rename is sure to survive a crash only once its folder is flushed too. A bare file name has an
// empty parent path, which stands for the current directory.
Status sync_folder(const std::filesystem::path& folder) {
  OwnedDescriptor dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_error("open failed", errno);
  if (::fsync(dir.get()) != 0) return os_error("flush failed", errno);
  return {};
}

}  // namespace

// Reaching the limit is not an error: a longer file comes back cut to its first limit bytes, and a
// caller who must know asks for one more.
Result<std::string> read_descriptor(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error("read failed", errno);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

namespace {

// Plain ASCII ranges keep the answer independent of the locale; bytes of multi-byte UTF-8 letters
// fail the test.
bool is_kept_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

// Forgets the descriptor even if the close fails, since its number may already belong to another
// file. A second call does nothing and returns 0.
int OwnedDescriptor::close() {
  if (fd_ < 0) return 0;
  int result = ::close(fd_);
  fd_ = -1;
  return result;
}

Status write_private(const std::filesystem::path& path, std::string_view bytes) {
  return write_with_mode(AT_FDCWD, path.c_str(), bytes, 0600);
}

// O_EXCL lets the open succeed only if nothing has the name, not even a dangling link. A taken
// name is a result of its own, not an error, and leaves the existing file untouched.
Result<NewFile> write_new_private_at(int folder_fd, const std::string& name,
                                     std::string_view bytes) {
  OwnedDescriptor file(::openat(folder_fd, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) {
    if (errno == EEXIST) return NewFile::name_taken;
    return os_error("open failed", errno);
  }
  // Umask may have taken the owner's bits; nothing else can have widened a file made just now.
  (void)::fchmod(file.get(), 0600);
  Status written = write_open_file(std::move(file), bytes);
  if (!written) {
    // The name was taken just now for these bytes alone: a file cut short goes with the failure.
    (void)::unlinkat(folder_fd, name.c_str(), 0);
    return written.error();
  }
  return NewFile::written;
}

// Readers of the target see either the old content or the whole new one, because the rename swaps
// them in one step. The temporary file sits in the same folder since a rename cannot cross file
// systems. Without a prefix, devices.json gets a temporary name such as .devices.json.XXXXXX.
Status replace_private(const std::filesystem::path& target, std::string_view bytes,
                       std::string_view temporary_prefix, Flush flush) {
  const std::filesystem::path folder = target.parent_path();
  std::string prefix = temporary_prefix.empty() ? "." + target.filename().string() + "."
                                                : std::string(temporary_prefix);
  std::string pattern = (folder / (prefix + "XXXXXX")).string();
  // mkostemp writes the chosen letters over the X's, so it needs a writable buffer that ends in a
  // zero byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  OwnedDescriptor file(::mkostemp(name.data(), O_CLOEXEC));  // mode 0600
  if (file.get() < 0) return os_error("create failed", errno);
  const std::filesystem::path temporary(name.data());

  auto write_and_rename = [&]() -> Status {
    QEL_TRY(write_all(file.get(), bytes));
    // The content must reach the disk before the rename, or a crash could leave the target's name
    // on an incomplete file.
    if (flush == Flush::to_disk && ::fsync(file.get()) != 0) {
      return os_error("flush failed", errno);
    }
    if (file.close() != 0) return os_error("close failed", errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return os_error("rename failed", errno);
    return {};
  };
  Status written = write_and_rename();
  // Whichever step failed, the target still has its old content and only the temporary file has to
  // go.
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (flush == Flush::none) return {};
  // The new name is in place; a failed folder flush only weakens durability, so report it.
  return sync_folder(folder);
}

// Modes 0600 and 0400 pass; 0640 fails, as does a file of another user, a folder or a device.
bool is_private_file(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
  OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return os_error("open failed", errno);
  return read_descriptor(file.get());
}

std::optional<std::string> read_regular_without_blocking(const std::filesystem::path& path,
                                                         std::size_t limit) {
  OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  auto bytes = read_descriptor(file.get(), limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> read_bounded_regular_file(const std::filesystem::path& path,
                                                     std::size_t limit) {
  // The extra byte tells a full file from one too long: with a limit of 10, a file of 10 bytes is
  // returned and one of 11 is refused.
  auto content = read_regular_without_blocking(path, limit + 1);
  if (!content || content->size() > limit) return std::nullopt;
  return content;
}

PrivateFileRead read_private_file(const std::filesystem::path& path) {
  PrivateFileRead result;
  OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) {
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) {
      result.outcome = PrivateRead::missing;
    } else if (errno == ELOOP) {
      result.outcome = PrivateRead::not_private;  // the final component is a symbolic link
    }
    return result;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return result;
  if (!is_private_file(status)) {
    result.outcome = PrivateRead::not_private;
    return result;
  }
  auto bytes = read_descriptor(file.get());
  if (!bytes) return result;
  result.bytes = std::move(*bytes);
  result.outcome = PrivateRead::read;
  return result;
}

// Cuts a path in either slash style down to its last part, then drops characters outside the kept
// set: "C:\docs\my file.txt" gives "myfile.txt".
std::optional<std::string> safe_file_name(std::string_view name) {
  std::size_t last_separator = name.find_last_of("/\\");
  if (last_separator != std::string_view::npos) name.remove_prefix(last_separator + 1);
  std::string kept;
  for (char c : name) {
    // Counts kept characters only, so dropped ones do not use up the limit.
    if (kept.size() == SAFE_FILE_NAME_LIMIT) break;
    if (is_kept_name_char(c)) kept.push_back(c);
  }
  // Tested after the filtering, which can bring a dot to the front: "é.txt" shrinks to ".txt" and
  // is refused, as are ".." and a name ending in a slash.
  if (kept.empty() || kept.front() == '.') return std::nullopt;
  return kept;
}

}  // namespace qel::desktop
