#pragma once
// The service's route table: method, path pattern, body limit and handler side by side.

#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop {

std::vector<Route> route_table();

}  // namespace qel::desktop
