#pragma once
// The program of a vault run, copied (see program_copy.h) and fingerprinted there before the
// vault's lock is taken; the launch starts that copy. The audit names the very bytes that run,
// whatever becomes of the program's path or file by then, and nothing under the lock touches
// the program's file system, so a program on a slow or stalled one holds up only the run that
// reads it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/storage/private_file.h"
#include "protocol/result.h"

namespace qel::desktop::vault {

struct HashedProgram {
  std::string command;    // as the run names it: the program's name in its arguments
  std::string canonical;  // every symbolic link resolved: the path the audit names
  std::string sha256;     // 64 lower-case hexadecimal digits of the copy's whole content
  // Held as long as the copy, which it counts among those that exist at once. Declared before
  // the copy, so that it is given back only once the copy is closed.
  std::shared_ptr<const void> copy_turn;
  // The copy that was hashed, open for reading and close-on-exec: what the launch starts.
  std::shared_ptr<OwnedDescriptor> descriptor;
};

// What hash_program answers for anything but a regular file: a device, a FIFO or a folder has no
// content to fingerprint, and /dev/zero would never end.
inline constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";

// The largest program hash_program fingerprints: a bigger one (a sparse file can claim any size)
// would keep its run and a thread of the service reading for minutes. Real programs are far
// smaller.
inline constexpr std::uint64_t PROGRAM_LIMIT = 256ULL << 20;
inline constexpr std::string_view PROGRAM_TOO_LARGE = "program too large";

// What hash_program answers when the file was written while it was being copied.
inline constexpr std::string_view PROGRAM_CHANGED = "program changed since it was hashed";

// What hash_program answers, followed by ": " and the cause, where the system starts no program
// from a file in memory and the folder for copies cannot hold one that may be started either.
inline constexpr std::string_view NO_STARTABLE_COPY = "no copy of the program can be started";

// Resolves `command` and copies the canonical file's whole content into a copy that may be
// started (`copies` is the private folder for one where the system starts no program from
// memory), hashing it on the way, or the resolution's, the read's or the copy's error;
// NOT_A_REGULAR_FILE for anything else, judged on the opened descriptor; PROGRAM_TOO_LARGE for a
// file over PROGRAM_LIMIT bytes, judged before reading; PROGRAM_CHANGED when the file was
// written while it was copied: its size or modification time after the read differ from those
// before it, or it held fewer or more bytes than its size (the copy may hold neither version).
Result<HashedProgram> hash_program(const std::string& command, const std::filesystem::path& copies);

}  // namespace qel::desktop::vault
