#pragma once
// Calls to a paired device's own API: the bounded HTTP/1.1 exchange, the GET of a host read,
// and the relay of a JSON request whose reply is passed on.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/devices.h"
#include "desktop/host_read_reply.h"
#include "desktop/http.h"
#include "protocol/result.h"

namespace qel::desktop {

namespace devices {

// The paired device with exactly this id (case-sensitive), or null.
const Device* find(const App& app, std::string_view id);

// One request to the device with its capability as bearer: connect within 3 s, write within
// 5 s, each read within `read_timeout`; the raw reply, at most REPLY_LIMIT bytes. The path must
// begin with "/api/" and hold no byte of 0x20 or below or 0x7F ("invalid remote path").
Result<std::string> exchange(const Device& device, std::string_view method, std::string_view path,
                             std::string_view extra_header_lines, std::string_view body,
                             std::chrono::milliseconds read_timeout);

// A GET of a read route, with the Range line when a range is given ("invalid range" before
// connecting when it is not valid).
Result<Answer> call_read(const Device& device, std::string_view path,
                         std::optional<std::string_view> range,
                         std::chrono::milliseconds read_timeout);

}  // namespace devices

// A JSON request passed on to a paired device: its JSON reply on status 200, else the refusal:
// 404 "Unknown device", 502 "Device unreachable", 502 "Device sent an invalid reply", or the
// device's own status with "Device refused the request".
Result<nlohmann::json, HttpResponse> relay(const App& app, std::string_view device,
                                           std::string_view method, std::string_view path,
                                           std::optional<std::string_view> body);

}  // namespace qel::desktop
