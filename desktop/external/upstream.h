#pragma once
// The WebSocket to one session's stream on an external host's terminal service, for threads
// that block: ws://<host authority>/sessions/<id>/stream with the token in the
// "mirskd_session" cookie and no bearer. It runs on a thread of its own; pings from the host
// are answered with pongs while it reads. A paced upstream reads one message at a time: after
// each, it waits until the owner calls `next()`, so a slow owner slows the host instead of
// filling memory. An unpaced one reads on as long as its owner takes the messages.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "desktop/external/hosts.h"

namespace qel::desktop::external {

struct UpstreamMessage {
  enum class Kind { text, binary, ended };  // ended: closed, failed or over the size limit
  Kind kind = Kind::ended;
  std::string bytes;
};

class Upstream {
 public:
  // Takes one message; false stops reading for good.
  using Deliver = std::function<bool(UpstreamMessage)>;

  // Connects and completes the handshake within `limit`; null on any failure. `deliver` is
  // called on the upstream's own thread with each message, and once with `ended`. Messages
  // over `message_limit` bytes end the connection.
  static std::shared_ptr<Upstream> connect(const Host& host, const std::string& session,
                                           std::size_t message_limit,
                                           std::chrono::milliseconds limit, bool paced,
                                           Deliver deliver);
  virtual ~Upstream() = default;

  // Lets the next message of a paced upstream be read.
  virtual void next() = 0;
  // Sends one message, waiting at most `limit`; false on failure or time-out.
  virtual bool send(bool binary, const std::string& bytes, std::chrono::milliseconds limit) = 0;
  // Ends the connection, with a close frame first when `handshake` (bounded by 1 s), else at
  // once; waits for the upstream thread. `deliver` is not called afterwards.
  virtual void close(bool handshake) = 0;
};

}  // namespace qel::desktop::external
