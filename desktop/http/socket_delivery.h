#pragma once
// What a connected TCP socket tells of the bytes written to it: how many its reader's side has
// acknowledged, how many still wait in the socket for that, and how many of those its reader has
// not even made room for yet.

#include <cstdint>
#include <optional>

namespace qel::desktop {

struct SocketDelivery {
  std::uint64_t unacknowledged = 0;  // written and not yet acknowledged by the reader
  std::uint64_t acknowledged = 0;    // acknowledged by the reader since the connection began
  std::uint64_t unsent = 0;          // of the unacknowledged, those not sent yet
};

// None when the socket does not say (closed, or not TCP).
std::optional<SocketDelivery> socket_delivery(int fd);

}  // namespace qel::desktop
