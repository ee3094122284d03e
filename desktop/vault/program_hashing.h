#pragma once
// hash_program on a thread of its own, waited for unless the service is stopping. The service's
// stop waits for every running handler, and the read of a program on a stalled file system may
// never end: such a read is left behind, and the process's exit ends it.

#include <string>

#include "desktop/vault/program.h"
#include "protocol/result.h"

namespace qel::desktop::vault {

// "service stopping" once the service stops (see http/service_stop.h).
Result<HashedProgram> hash_program_unless_stopping(const std::string& command);

}  // namespace qel::desktop::vault
