#pragma once
// hash_program on a thread of its own, waited for unless the service is stopping. The service's
// stop waits for every running handler, and the read of a program on a stalled file system may
// never end: such a read is left behind, and the process's exit ends it.
//
// Each run's copy may take 256 MiB and lives until its run has launched, while runs take the
// vault's lock one at a time: at most COPY_LIMIT copies exist at once. A later run waits for its
// turn, never under the vault's lock, and is told PROGRAMS_BUSY when none comes in time, or
// PROGRAMS_STALLED when every turn is held by a read that has not moved for as long (the turns
// of reads that a stalled file system holds are never given back, as their copies may still be
// filled).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/vault/program.h"
#include "protocol/result.h"

namespace qel::desktop::vault {

inline constexpr int COPY_LIMIT = 4;
// Long enough for the runs before it to launch one after another on a busy machine.
inline constexpr std::chrono::seconds COPY_TURN_WAIT{10};
inline constexpr std::string_view PROGRAMS_BUSY = "too many programs copied at once";
inline constexpr std::string_view PROGRAMS_STALLED = "every program copied at once is stalled";

// `copies` as hash_program takes it.
Result<HashedProgram> hash_program_unless_stopping(const std::string& command,
                                                   const std::filesystem::path& copies);

// How many of the COPY_LIMIT turns are taken now.
int copy_turns_taken();

// Tells the turn of the calling thread's run, if it has one, that its read has moved on.
void note_program_read();

// Ends every wait of hash_program_unless_stopping, now and later, with "service stopping".
void stop_waiting_for_program_hashes();

}  // namespace qel::desktop::vault
