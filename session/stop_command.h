#pragma once
// `qel-terminal stop`: the keeper is asked to stop, which hangs up the processes of the
// session's terminal, and the stop is confirmed before it is acknowledged: the keeper's socket
// has gone and no process of the session runs any more. A program that outlives its hangup is
// reported, never acknowledged as stopped.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace qel::session {

// The message of an unconfirmed stop; what still runs follows it as the cause.
inline constexpr std::string_view kStopNotConfirmed =
    "Stop requested but process exit not confirmed";

// How long the stop waits for the session's processes to end after their hangup.
inline constexpr std::chrono::milliseconds kStopGrace{3000};

// Prints the keeper's `ack` once the stop is confirmed.
Status stop_session(const std::string& state_dir, const std::string& id, std::FILE* out);

}  // namespace qel::session
