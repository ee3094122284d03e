#pragma once
// The view snapshot that the web client leaves for readers outside the service
// (`view-snapshot.json`), and the one-shot queue of view actions that an outside program
// leaves for the web client (`view-actions.json`).

#include <cstddef>
#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop {

inline constexpr std::size_t VIEW_SNAPSHOT_LIMIT = 262'144;

// Stores the raw body, byte for byte, when it is a JSON object whose "schema" is
// "qel.view-snapshot.v1".
HttpResponse view_snapshot(App& app, const HttpRequest& request);

// Hands over the queued actions once: the file is deleted as it is collected.
HttpResponse view_actions(App& app, const HttpRequest& request);

// POST /api/view-snapshot and GET /api/view-actions.
void add_view_state_routes(std::vector<Route>& routes);

}  // namespace qel::desktop
