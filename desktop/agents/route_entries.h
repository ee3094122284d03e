#pragma once
// Registers a list of plain routes (method, pattern, handler) on the service's route table.

#include <initializer_list>
#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop {

struct RouteEntry {
  const char* method;
  const char* pattern;
  Handler handler;
};

inline void add_route_entries(std::vector<Route>& routes, std::initializer_list<RouteEntry> entries) {
  for (const RouteEntry& entry : entries) {
    Route route;
    route.method = entry.method;
    route.pattern = entry.pattern;
    route.handler = entry.handler;
    routes.push_back(std::move(route));
  }
}

}  // namespace qel::desktop
