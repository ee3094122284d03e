#pragma once
// Processes that hold the vault's secrets (the desktop service once its vault is open, and the
// session host's `new` and keeper of a vault run, whose environment holds the released values)
// make themselves not dumpable: their /proc entries (descriptors, environment, memory) become
// root's, closed to the other programs of the account, and they leave no core dump. A program
// such a process starts is dumpable again.

#include "protocol/result.h"

namespace qel::protocol {

Status close_proc_entries();

}  // namespace qel::protocol
