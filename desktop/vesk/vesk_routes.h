#pragma once
// POST /api/vesk/browse: an agent's browser command through the bridge.

#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop {

void add_vesk_routes(std::vector<Route>& routes);

}  // namespace qel::desktop
