#pragma once
// A program's bytes copied, and hashed as they are copied, into a file that nothing on the
// program's own file system reaches: the copy whose bytes are hashed is the copy that runs,
// whatever becomes of the program's file meanwhile.
//
// Where the system starts programs from files in memory, the copy is one, sealed before the
// first byte arrives against growing, shrinking and any writing but the copier's own, and then
// against that too: nothing, the owner's own programs included, can change it. Where the system
// refuses to (vm.memfd_noexec=2), a script's copy is such a file all the same, one that is never
// started: the keeper starts the script's interpreter, which reads it (see
// session/script_line.h). Any other program's copy is then a file without a name in a private
// folder of the service's own: it never has a name that could be opened, renamed or linked, it
// is made read-only once written, and only a descriptor that reads is handed on. Its owner could
// still make it writable again through a magic link under /proc/<pid>/fd of a process that holds
// it, so no process that other programs of the account can look into ever holds it before it
// starts: the service, the session host's `new` and the keeper close their /proc entries before
// they take it (see protocol/descriptor_handover.h), and a started binary has closed it.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "desktop/storage/private_file.h"
#include "protocol/result.h"

namespace qel::desktop::vault {

struct HashedCopy {
  OwnedDescriptor descriptor;  // only reads, close-on-exec: what the launch starts
  std::string sha256;          // 64 lower-case hexadecimal digits of the copy's whole content
};

// Copies the whole content of `source`, a regular file whose attributes were `opened`, into a
// copy that may be started, hashing it on the way (see copy_and_hash): a sealed file in memory
// named `name` (the name the kernel shows for a process started from it), or, where the system
// starts no program from memory, the same for a script (a file that starts with "#!"), which
// then may not be started itself, and a read-only file without a name in `folder` for any other.
// NO_STARTABLE_COPY and its cause when neither kind may be started; PROGRAM_CHANGED when the
// file was written while it was copied; the read's, the copy's or the seal's error otherwise.
Result<HashedCopy> hashed_copy(int source, const struct stat& opened, const std::string& name,
                               const std::filesystem::path& folder);

}  // namespace qel::desktop::vault
