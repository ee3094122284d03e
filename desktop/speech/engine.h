#pragma once
// Runs the speech engine as a child that dies with the service: it is forked by a thread that
// lives as long as the process and asks for SIGKILL when its parent ends. Its standard streams
// are the null device and it keeps no other descriptor of the service. It leads a process group
// of its own. The wait ends at its exit, at a time-out, when the client that asked has gone
// away, or when the service stops; in all but the first the child's whole group is killed and
// the child reaped.

#include <chrono>
#include <string>
#include <vector>

#include "desktop/http/client_connection.h"

namespace qel::desktop::speech {

enum class EngineOutcome { succeeded, failed, could_not_start, timed_out, abandoned, stopped };

// `client`, when its descriptor is not negative, is the request's connection: the wait watches
// it (without reading) for the client going away.
EngineOutcome run_engine(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         ClientConnection client);

// For the service's stop: ends every running engine at once, and every later run_engine ends
// as `stopped` without waiting.
void end_engines();

}  // namespace qel::desktop::speech
