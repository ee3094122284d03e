#pragma once
// GET and POST /api/presence, and POST /api/devices/{device}/presence, which relays an event
// to a paired device's own journal with this device's name as its `device`.

#include <string>
#include <string_view>
#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop {

void add_presence_routes(std::vector<Route>& routes);

// `--name` as the relayed event's device: its ASCII letters, digits and "-", at most 40.
std::string relay_device_name(std::string_view name);

}  // namespace qel::desktop
