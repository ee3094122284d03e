#pragma once
// A program's bytes copied into memory and sealed there before they are hashed: nothing, the
// owner's own programs included, can change a sealed copy, so the copy that is hashed is the
// copy that runs, whatever becomes of the program's file meanwhile.

#include <cstdint>
#include <string>

#include "desktop/storage/private_file.h"
#include "protocol/result.h"

namespace qel::desktop::vault {

// Copies what `source` reads, to its end, into a file in memory named `name` (the name the
// kernel shows for a process started from it), seals the copy against writing, growing and
// shrinking, and answers a descriptor of it that only reads, close-on-exec. Past `limit` bytes
// PROGRAM_TOO_LARGE; the read's, the copy's or the seal's error otherwise.
Result<OwnedDescriptor> sealed_copy(int source, const std::string& name, std::uint64_t limit);

}  // namespace qel::desktop::vault
