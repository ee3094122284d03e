#pragma once
// When a connection whose place another peer took may end. Its holder replies, or a reply's last
// bytes wait in the socket for the reader: ending it now would cut a reply that is being read.
// So it ends once the service writes nothing more on it and its reader has acknowledged every
// byte, or once the reader has acknowledged nothing for a while (a reader that never reads), and
// in any case no later than a reply may take to be written. Progress is what the reader's side
// acknowledges, not what the service has queued in its socket. Pure logic: the time and the
// socket's counts come as arguments.

#include <chrono>
#include <cstdint>

#include "desktop/http/socket_delivery.h"

namespace qel::desktop {

// Long enough that a reader at normal speed on a busy machine, or on a network that drops a few
// segments, always acknowledges something within it; short enough that a peer that never reads
// keeps a taken connection's descriptor only for a few seconds.
inline constexpr std::chrono::seconds REPLY_STALL{5};
// The longest a reply is given to be written, taken or not.
inline constexpr std::chrono::seconds REPLY_WRITE_LIMIT{60};

class ReplyDelivery {
 public:
  using Clock = std::chrono::steady_clock;

  // The place was taken at `taken`.
  explicit ReplyDelivery(Clock::time_point taken);

  // `replying`: the service still makes or writes a reply on the connection.
  bool may_end(Clock::time_point now, bool replying, const SocketDelivery& socket);
  // When its reader last acknowledged something, as may_end() saw it: the taking, before it has.
  Clock::time_point progressed() const { return progressed_; }

 private:
  Clock::time_point taken_;
  Clock::time_point progressed_;
  bool looked_ = false;
  std::uint64_t acknowledged_ = 0;
};

}  // namespace qel::desktop
