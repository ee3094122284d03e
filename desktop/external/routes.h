#pragma once
// The REST routes of the external hosts: GET /api/external (every host with its state and
// sessions), POST and GET /api/external/{device}/{id}/stop (ask a host to end a session and
// watch until it confirms; the latest stop record). Handlers run on the blocking pool; a call
// to a host takes at most 8 s, so the catalog takes at most 8 s per silent host.

#include <chrono>
#include <string>
#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop::external {

inline constexpr std::chrono::seconds STOP_WATCH_LIMIT{30};
inline constexpr std::chrono::milliseconds STOP_POLL_PAUSE{500};

void add_external_routes(std::vector<Route>& routes);

// The stop watcher's reason text for the given limit.
std::string still_running_reason(std::chrono::seconds limit);

}  // namespace qel::desktop::external
