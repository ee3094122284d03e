#pragma once
// GET and POST /api/session-labels over the label store.

#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop {

HttpResponse labels_get(App& app, const HttpRequest& request);
HttpResponse labels_set(App& app, const HttpRequest& request);

void add_label_routes(std::vector<Route>& routes);

}  // namespace qel::desktop
