#pragma once
// POST /api/iterm: one request to the iTerm bridge, its reply unchanged.

#include <vector>

#include "desktop/app.h"
#include "desktop/http/http.h"

namespace qel::desktop {

HttpResponse iterm(App& app, const HttpRequest& request);

void add_iterm_routes(std::vector<Route>& routes);

}  // namespace qel::desktop
