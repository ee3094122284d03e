#pragma once
// Small file helpers for the service's private state directory: whole-file writes that never
// widen a file's mode, atomic replacement of a document, the check that a file another program
// left for us is really ours and private, and the cleaning of client-supplied file names.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace qel::desktop {

// Owns one descriptor and closes it on every path out of a scope.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd = -1) : fd_(fd) {}
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(other.release()) {}
  OwnedDescriptor& operator=(OwnedDescriptor&&) = delete;
  ~OwnedDescriptor() { close(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and returns the close's result (a delayed write error can surface there).
  int close();

 private:
  int fd_;
};

// Writes `bytes` as the whole content of `path`: creates it with mode 0600 or truncates an
// existing file, which keeps its own mode. A symbolic link at `path` is refused, not followed.
// No temporary file, no flush to disk. The error of the open or the write is returned.
Status write_private(const std::filesystem::path& path, std::string_view bytes);

enum class NewFile { written, name_taken };

// Creates `name` inside an open folder (`folder_fd`, so that a folder checked once cannot be
// swapped for a link before the write) as a new file of mode 0600 and writes `bytes` to it.
// Whatever already bears the name (a file, a link, a folder) is left alone and answers
// `NewFile::name_taken`, so two writers of one name, in this or another process, never write
// into one file. No temporary file, no flush to disk. The error of the open, the write or the
// close is returned, and a file whose write or close failed is removed again.
Result<NewFile> write_new_private_at(int folder_fd, const std::string& name,
                                     std::string_view bytes);

// Whether a replacement reaches the disk before it is reported: documents whose loss in a
// crash costs little are only renamed.
enum class Flush { to_disk, none };

// Replaces `target` whole or leaves it as it was: writes `bytes` to a new, uniquely named
// temporary sibling of mode 0600, flushes it to disk, renames it over `target` and flushes the
// folder (without `Flush::to_disk`, only the write and the rename). On failure the temporary
// file is removed and the error returned. The temporary's name is `temporary_prefix` and six
// random letters or digits; by default "." and the target's name and ".". Every writer gets a
// temporary of its own, so writers of one document, in this or another process, never write
// into each other's temporary: each rename puts one whole document in place.
Status replace_private(const std::filesystem::path& target, std::string_view bytes,
                       std::string_view temporary_prefix = {}, Flush flush = Flush::to_disk);

// True for the status of a regular file owned by the effective user with no group or other
// permission bits (owner bits are not examined).
bool is_private_file(const struct stat& status);

// Reads until the end of the file or until `limit` bytes are read, or the read's error.
Result<std::string> read_descriptor(int fd, std::size_t limit = SIZE_MAX);

// The whole content of a file (opened without blocking on a FIFO), or the read's error.
Result<std::string> read_whole(const std::filesystem::path& path);

// The first `limit` bytes of a regular file; none for anything else (a FIFO or a device never
// blocks the read) or on an error. Ask for one byte more than allowed to tell an over-long
// file apart.
std::optional<std::string> read_regular_without_blocking(const std::filesystem::path& path,
                                                         std::size_t limit = SIZE_MAX);

// The whole content of a file that another program keeps, when it is a regular file of at most
// `limit` bytes (a link is followed to it); none for anything else, for a longer file, or on an
// error. A device, FIFO or folder is refused before any read, and no more than `limit` + 1 bytes
// of a file are ever read, so what the file holds cannot grow the reader's memory past the bound.
std::optional<std::string> read_bounded_regular_file(const std::filesystem::path& path,
                                                     std::size_t limit);

enum class PrivateRead {
  read,         // `bytes` holds the whole file
  missing,      // nothing at the path (or a folder on the way is missing)
  not_private,  // a symbolic link, not a regular file, another owner, or group/other bits set
  failed,       // the open or a read failed otherwise
};

struct PrivateFileRead {
  PrivateRead outcome = PrivateRead::failed;
  std::string bytes;
};

// Reads a file that another program wrote, believing it only when it is private to us. The
// final component is opened without following a symbolic link (and without blocking on a
// FIFO), and the checks apply to the opened file, so the path cannot be swapped in between.
PrivateFileRead read_private_file(const std::filesystem::path& path);

// Reduces a client-supplied name to one harmless path component: the text after the last "/"
// or "\", only ASCII letters, digits, "-", "." and "_", at most 120 of them; none when nothing
// is left or the result begins with ".". Cleaning a cleaned name changes nothing.
std::optional<std::string> safe_file_name(std::string_view name);

inline constexpr std::size_t SAFE_FILE_NAME_LIMIT = 120;

}  // namespace qel::desktop
