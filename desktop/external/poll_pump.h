#pragma once
// The pump of one poll view: a WebSocket to the session's stream on the host, the frames it
// brings stored in the view, the client's queued input sent on it. It ends when the host
// ends or fails, a text is too long, the buffer bound would be passed, a send takes more than
// 3 s, the view is closed or idle for more than 30 s; ending marks the view closed and sends
// the host a close frame. It neither removes the view nor releases its typing control.
#include <memory>
#include <string>

#include "desktop/external/hosts.h"
#include "desktop/external/poll.h"

namespace qel::desktop::external_poll {

class Pump {
 public:
  // Connects within 8 s; null on failure. Frames go to `view` from then on.
  static std::shared_ptr<Pump> connect(const external::Host& host, const std::string& session,
                                       std::shared_ptr<View> view);
  virtual ~Pump() = default;
  // Runs the pump on a detached thread of its own.
  virtual void start(Clock clock) = 0;
  // Drops the connection of a pump that never started.
  virtual void abandon() = 0;
};

}  // namespace qel::desktop::external_poll
