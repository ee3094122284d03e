#pragma once
// The device routes: the list of paired devices with whether each answers, and the sessions,
// resources and browser commands of a paired device, forwarded to the device's own /api/...
// routes with its capability (a file for a device's session goes through files/). The server runs every handler on its elastic blocking
// pool, so a relayed long poll (up to 30 s) or a browser command (up to 95 s) holds one pool
// thread and never another route.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/http/body.h"
#include "desktop/http/http.h"

namespace qel::desktop {

inline constexpr std::chrono::milliseconds BROWSE_TIMEOUT{95'000};

// GET /api/devices; GET and POST /api/devices/{device}/sessions; POST
// /api/devices/{device}/sessions/{id}; GET /api/devices/{device}/resources; POST
// /api/devices/{device}/vesk/browse.
void add_device_routes(std::vector<Route>& routes);

// The browser-command body {seat, cmd}: `seat` a string, `cmd` any JSON value, other members
// ignored; also the array [seat, cmd]. 415, 400 and 422 as every body reader.
struct VeskBrowse {
  std::string seat;
  nlohmann::json cmd;
};
BodyResult<VeskBrowse> read_vesk_browse(const HttpRequest& request);

HttpResponse device_list(App& app, const HttpRequest& request);
HttpResponse remote_sessions(App& app, const HttpRequest& request);
HttpResponse remote_create(App& app, const HttpRequest& request);
HttpResponse remote_operation(App& app, const HttpRequest& request);
HttpResponse device_resources(App& app, const HttpRequest& request);
HttpResponse remote_vesk_browse(App& app, const HttpRequest& request);

}  // namespace qel::desktop
