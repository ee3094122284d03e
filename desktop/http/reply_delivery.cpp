/*
 * Judges from successive looks at a socket whether its reply is finished, stalled or out of time.
 */
#include "desktop/http/reply_delivery.h"

namespace qel::desktop {

ReplyDelivery::ReplyDelivery(Clock::time_point taken) : taken_(taken), progressed_(taken) {}

bool ReplyDelivery::may_end(Clock::time_point now, bool replying, const SocketDelivery& socket) {
  if (!replying && socket.unacknowledged == 0) return true;
  // The first look only sets the baseline: bytes acknowledged before it count as no progress.
  if (looked_ && socket.acknowledged != acknowledged_) progressed_ = now;
  looked_ = true;
  acknowledged_ = socket.acknowledged;
  return now - progressed_ >= REPLY_STALL || now - taken_ >= REPLY_WRITE_LIMIT;
}

}  // namespace qel::desktop
