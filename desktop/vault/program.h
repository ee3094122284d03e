#pragma once
// The program of a vault run, fingerprinted before the vault's lock is taken and checked again
// under it: a program on a slow or stalled file system then holds up only the run that reads
// it, never the other vault requests.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace qel::desktop::vault {

// What tells one file from another, and one version of it from the next.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_seconds = 0, modified_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct HashedProgram {
  std::string command;    // as the run names it: the path the launch runs
  std::string canonical;  // every symbolic link resolved: the path the audit names
  std::string sha256;     // 64 lower-case hexadecimal digits of the whole content
  FileIdentity identity;  // of the descriptor that was hashed, taken before its first read
};

// What hash_program answers for anything but a regular file: a device, a FIFO or a folder has no
// content to fingerprint, and /dev/zero would never end.
inline constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";

// The largest program hash_program fingerprints: a bigger one (a sparse file can claim any size)
// would keep its run and a thread of the service reading for minutes. Real programs are far
// smaller.
inline constexpr std::uint64_t PROGRAM_LIMIT = 256ULL << 20;
inline constexpr std::string_view PROGRAM_TOO_LARGE = "program too large";

// What unchanged_since_hashed answers when the path no longer leads to the file that was hashed,
// or that file was written since.
inline constexpr std::string_view PROGRAM_CHANGED = "program changed since it was hashed";

// Resolves `command` and hashes the canonical file's whole content, or the resolution's or the
// read's error; NOT_A_REGULAR_FILE for anything else, judged on the opened descriptor;
// PROGRAM_TOO_LARGE for a file over PROGRAM_LIMIT bytes, judged before reading and again while
// reading, so a file that grows meanwhile is refused too.
Result<HashedProgram> hash_program(const std::string& command);

// A fresh look at `command` as the launch will run it (every link followed): it must be the
// very file that was hashed, with the same size and modification time.
Status unchanged_since_hashed(const HashedProgram& program);

}  // namespace qel::desktop::vault
