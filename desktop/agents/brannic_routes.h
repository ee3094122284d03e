#pragma once
// The owner's Brannic reads over HTTP under /api/brannic/. Refused in the shared view (403),
// the path's own checks answered 400 before anything runs, a failed read 502.

#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop {

void add_brannic_routes(std::vector<Route>& routes);

}  // namespace qel::desktop
