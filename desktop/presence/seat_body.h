#pragma once
// The request bodies of agents: {"seat": string, "<member>": any JSON value}, other members
// ignored, or the array [seat, value] in member order. Refused like every body reader: 415
// without a JSON content type, 400 when not JSON, 422 for the wrong shape.

#include <nlohmann/json.hpp>
#include <string>

#include "desktop/http/body.h"

namespace qel::desktop {

struct SeatBody {
  std::string seat;
  nlohmann::json value;
};

// `type_name` names the body in the 422 texts ("PresenceEvent").
BodyResult<SeatBody> read_seat_body(const HttpRequest& request, const std::string& member,
                                    const std::string& type_name);

}  // namespace qel::desktop
