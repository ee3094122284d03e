#pragma once
// The program of a vault run, fingerprinted before the vault's lock is taken: the audit names
// its canonical path and the SHA-256 of its content, and the session host then starts it by the
// path as sent, as a terminal does. Nothing under the lock touches the program's file system,
// so a program on a slow or stalled one holds up only the run that reads it.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace qel::desktop::vault {

struct HashedProgram {
  std::string command;    // as the run names it: what the session host starts
  std::string canonical;  // every symbolic link resolved: the path the audit names
  std::string sha256;     // 64 lower-case hexadecimal digits of the file's whole content
  // Why another account could change what the run would start (see program_trust.h): such a
  // program is not hashed and gets no secret. Empty when only the owner and root can.
  std::string untrusted;
};

// What hash_program answers for anything but a regular file: a device, a FIFO or a folder has no
// content to fingerprint, and /dev/zero would never end.
inline constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";

// What hash_program answers when the file was written while it was read: the hash would be of
// neither version.
inline constexpr std::string_view PROGRAM_CHANGED = "program changed since it was hashed";

// Opens `command`, resolves it link by link and, when no other account can change what it would
// start, hashes the opened file's whole content, or the opening's, resolution's or read's error;
// NOT_A_REGULAR_FILE for anything else, judged on the opened descriptor; PROGRAM_CHANGED when
// the resolution reached another file than the one opened, when its size or modification time
// after the read differ from those before it, or it held fewer or more bytes than its size.
Result<HashedProgram> hash_program(const std::string& command);

}  // namespace qel::desktop::vault
