#pragma once
// GET /api/external/{device}/{id}/stream: an external session live in the page over one
// WebSocket. The request carries no bearer; the page proves the capability with its first
// message {"type":"auth","token":...} within 5 s. The service then opens the session's own
// stream on the host (with the host's token, which the page never sees) and relays both ways:
// host messages unchanged to the page, page input only while this connection holds typing
// control, control requests answered from the shared grants.

#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop::external {

inline constexpr std::size_t PAGE_MESSAGE_LIMIT = 65'536;
// The host's messages: Beast's own default bound, never unlimited.
inline constexpr std::size_t HOST_MESSAGE_LIMIT = 16 * 1024 * 1024;

void add_stream_route(std::vector<Route>& routes);

}  // namespace qel::desktop::external
