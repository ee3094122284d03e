#pragma once
// The relay of a call to a paired device: find the device, choose the read time-out, make the
// exchange and turn its outcome into the route's reply. Used by the device routes and by the
// file forward of the service core.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "desktop/http/http.h"
#include "protocol/result.h"

namespace qel::desktop {

// 5,000 ms, plus min(wait_ms, 25,000) for a body that is a JSON object whose "type" is
// "read_frames" and whose "wait_ms" is a non-negative integer.
std::chrono::milliseconds relay_timeout(std::optional<std::string_view> body);

// The device's JSON reply to the request on status 200, else the refusal: 404 "Unknown device",
// 502 "Device unreachable" (no exchange), 502 "Device sent an invalid reply" (200 without
// JSON), or the device's own status with "Device refused the request". A status that cannot
// end a reply (below 200, above 999) becomes 502; 204 and 304 pass on without a body. Blocks.
Result<nlohmann::json, HttpResponse> relay(const App& app, std::string_view device,
                                           std::string_view method, std::string_view path,
                                           std::optional<std::string_view> body);

// A peer's status other than 200 as this service's refusal with `text`, by the rule above.
HttpResponse peer_refusal(int status, std::string text);

}  // namespace qel::desktop
