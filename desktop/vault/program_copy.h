#pragma once
// A program's bytes copied before they are hashed into a file that nothing on the program's own
// file system reaches: the copy that is hashed is the copy that runs, whatever becomes of the
// program's file meanwhile.
//
// Where the system starts programs from files in memory, the copy is one, sealed against writing,
// growing and shrinking: nothing, the owner's own programs included, can change it. Where it
// refuses to (vm.memfd_noexec=2), the copy is a file without a name in a private folder of the
// service's own: it never has a name that could be opened, renamed or linked, it is made
// read-only once written, and only a descriptor that reads is handed on. A program of the same
// account can still change its mode through the magic links under /proc/<pid>/fd of the
// service, the session host or the program; but there it passes the same check that lets it
// read the released secrets from the environment of those processes (/proc/<pid>/environ).

#include <cstdint>
#include <filesystem>
#include <string>

#include "desktop/storage/private_file.h"
#include "protocol/result.h"

namespace qel::desktop::vault {

// Copies what `source` reads, to its end, into a copy that may be started: a sealed file in
// memory named `name` (the name the kernel shows for a process started from it), or, where the
// system starts no program from memory, a read-only file without a name in `folder`. Answers a
// descriptor of the copy that only reads, close-on-exec. Past `limit` bytes PROGRAM_TOO_LARGE;
// NO_STARTABLE_COPY and its cause when neither kind of copy may be started; the read's, the
// copy's or the seal's error otherwise.
Result<OwnedDescriptor> startable_copy(int source, const std::string& name,
                                       const std::filesystem::path& folder, std::uint64_t limit);

}  // namespace qel::desktop::vault
