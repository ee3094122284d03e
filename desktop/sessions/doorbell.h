#pragma once
// The doorbell: a WebSocket per watched session that announces new output, heartbeats and the
// end of the session's output, from a subscription to the session's keeper. It carries no
// output bytes; the client pulls them with read_frames.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/http/http.h"
#include "protocol/types.h"

namespace qel::desktop {

// GET /api/sessions/{id}/doorbell: 400 with an empty body for an id that is not 32 hex digits,
// before any upgrade; then the bearer as the first message and the subscription as the second.
void add_doorbell_route(std::vector<Route>& routes);

// The event text for one response of the keeper's subscription stream, and whether it is the
// last one; none for a response that ends the stream without an event.
struct DoorbellEvent {
  std::string text;
  bool last = false;
};
std::optional<DoorbellEvent> doorbell_event(const protocol::Response& response);

// The "after" of a subscribe message ({"type":"subscribe","after":<unsigned integer>}), or none.
std::optional<std::uint64_t> subscribe_position(const std::string& message);

// Whether `message` is {"type":"auth","token":<the capability>}; the token compared in
// constant time.
bool authenticates(const std::string& message, const std::string& capability);

}  // namespace qel::desktop
