#pragma once
// The host-read proxy: code, code-context and voice reads passed through to the host daemon's
// Unix socket on this machine (--host-read-socket), or to a paired device's own read routes.
// Read-only: GET only, three fixed daemon paths, a fixed list of query keys per read, and a
// validated Range for voice.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/peers/device_exchange.h"
#include "desktop/http/http.h"
#include "protocol/result.h"

namespace qel::desktop {

namespace host_read {

enum class Read { Code, CodeContext, Voice };

std::string_view path(Read read);                   // "/code", "/code/context", "/voice"
std::span<const std::string_view> keys(Read read);  // the accepted query keys
std::chrono::seconds wait(Read read);               // the daemon's read time-out: 20 s or 65 s

// The query string unchanged, or the refusal text: "Query too long", "Unexpected parameter",
// "Invalid parameter". An empty query is no query.
Result<std::string> query(Read read, std::string_view raw);

// The range to send: "bytes=0-" for none, a valid value unchanged, else "Invalid range".
Result<std::string> range(std::optional<std::string_view> value);

// One GET over the daemon's socket; fails on any connect, write, read or parse failure, and
// with "invalid read" before connecting for a query or range that validation would refuse.
Result<devices::Answer> call_socket(const std::filesystem::path& socket, Read read,
                                    std::string_view query, std::optional<std::string_view> range);

}  // namespace host_read

// A read that passed validation: the query as sent, and for voice always a range.
struct HostReadRequest {
  std::string query;
  std::optional<std::string> range;
};

// 403 "Owner workspace required" in shared view; 400 for a refused query; 416 "Invalid range".
Result<HostReadRequest, HttpResponse> host_request(const App& app, host_read::Read read,
                                                   const HttpRequest& request);

// The daemon's or device's answer as the client's response: its status (502 when informational
// or out of range), content-type, content-range, accept-ranges and body.
HttpResponse host_answer(const devices::Answer& answer);

HttpResponse host_read_here(App& app, host_read::Read read, const HttpRequest& request);
HttpResponse host_read_device(App& app, std::string_view device, host_read::Read read,
                              const HttpRequest& request);

}  // namespace qel::desktop
