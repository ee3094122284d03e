#pragma once
// The local session routes: list, create and drive the sessions of this machine, their
// doorbells, and the user's session labels.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/http/http.h"
#include "desktop/sessions/frames_reply.h"
#include "protocol/result.h"
#include "protocol/types.h"

namespace qel::desktop {

void add_session_routes(std::vector<Route>& routes);

// GET /api/sessions, POST /api/sessions, POST /api/sessions/{id}.
HttpResponse sessions(App& app, const HttpRequest& request);
HttpResponse create(App& app, const HttpRequest& request);
HttpResponse operation(App& app, const HttpRequest& request);

// One keeper `read_frame` round trip from an output position.
using FrameSource = std::function<Result<protocol::Response>(std::uint64_t after)>;

// A batch of keeper frames from `after`: at most 512 frames, ending after a frame with no data,
// the end of the session, or once the byte budget ("max_bytes", 524,288 when absent, clamped
// to 16,384..2,097,152) is reached. The keeper's first answer, when it is not a frame, is the
// result instead. Fails when a round trip fails.
Result<FramesReply> read_frames(const FrameSource& source, std::uint64_t after,
                                std::optional<std::uint32_t> max_bytes);

// read_frames again every 60 ms while nothing is new, until min(wait_ms, 25,000) ms after the
// call. `sleep` is the pause between rounds.
Result<FramesReply> read_frames_waiting(
    const FrameSource& source, std::uint64_t after, std::optional<std::uint32_t> max_bytes,
    std::optional<std::uint32_t> wait_ms,
    const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace qel::desktop
