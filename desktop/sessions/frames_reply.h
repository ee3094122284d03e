#pragma once
// The reply of read_frames, written straight from the keeper's frames: each frame's bytes go
// into the JSON text as Base64 without passing through a generic JSON value.

#include <optional>
#include <string>
#include <vector>

#include "protocol/types.h"

namespace qel::desktop {

struct FramesReply {
  std::vector<protocol::response::Frame> frames;
  // The keeper's first answer when it was not a frame: the reply instead of the frames.
  std::optional<protocol::Response> instead;

  // Nothing is new: exactly one frame, without data, gap or end of the session.
  bool nothing_new() const;
  // {"frames":[…],"type":"frames"}, each frame with "data_b64" in place of "data" and its keys
  // in ascending order; or the other answer as a generic JSON value (keys in ascending order).
  std::string body() const;
};

}  // namespace qel::desktop
