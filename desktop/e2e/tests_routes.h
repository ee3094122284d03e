#pragma once
// GET /api/tests, GET /api/tests/{name} and POST /api/tests/{name}/run.

#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop {

void add_tests_routes(std::vector<Route>& routes);

}  // namespace qel::desktop
