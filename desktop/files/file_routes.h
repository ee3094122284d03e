#pragma once
// Routes of the file drops (also into a paired device's session), the host-read proxy and the
// interface state files.

#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop {

void add_file_routes(std::vector<Route>& routes);

}  // namespace qel::desktop
