#pragma once
// hash_program on a thread of its own, waited for unless the service is stopping. The service's
// stop waits for every running handler, and the read of a program on a stalled file system may
// never end: such a read is left behind, and the process's exit ends it.

#include <filesystem>
#include <string>

#include "desktop/vault/program.h"
#include "protocol/result.h"

namespace qel::desktop::vault {

// `copies` as hash_program takes it.
Result<HashedProgram> hash_program_unless_stopping(const std::string& command,
                                                   const std::filesystem::path& copies);

// Ends every wait of hash_program_unless_stopping, now and later, with "service stopping".
void stop_waiting_for_program_hashes();

}  // namespace qel::desktop::vault
