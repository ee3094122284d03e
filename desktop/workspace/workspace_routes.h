#pragma once
// Routes of the workspace's own stores: the tile layout and the open tabs.

#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop {

void add_workspace_routes(std::vector<Route>& routes);

}  // namespace qel::desktop
