#pragma once
// Ending a connection whose place another peer took: with a reset, as soon as that cuts no reply
// that is being read (see reply_delivery.h). At once for a connection that waits for a request
// with every reply delivered; for one that replies, once its reply is out and acknowledged, or
// once its reader has acknowledged nothing for a while, or at once when too many others deliver
// too (see taken_deliveries.h).

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "desktop/http/taken_deliveries.h"

namespace qel::desktop {

// Called on the socket's strand. `replying` (asked on that strand) tells whether the service still
// makes or writes a reply on it; `keep` keeps the socket until it is closed; `deliveries` counts
// it while it delivers, and outlives the socket's I/O context.
void end_taken_connection(boost::asio::ip::tcp::socket& socket, std::function<bool()> replying,
                          std::shared_ptr<void> keep, TakenDeliveries& deliveries);

}  // namespace qel::desktop
