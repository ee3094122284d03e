#pragma once
// The agent views of a session: GET /api/sessions/{id}/events (the activity feed) and GET
// /api/sessions/{id}/conversation (conversation pages). Every failure is the generic 400.

#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop {

void add_agent_routes(std::vector<Route>& routes);

}  // namespace qel::desktop
