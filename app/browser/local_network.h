#pragma once
// Whether a connection to a public address would stay on this computer or its local network,
// as the interfaces and the kernel's routes are at the moment of asking: one of this computer's
// own addresses, an address the kernel delivers here, or a neighbour inside the prefix of one of
// the interfaces (by its address's prefix, or by the link's on-link route). A route that merely
// has no gateway, like a tunnel's catch-all, leads to the public web. An IPv6 form that carries
// an IPv4 address is judged by both.

#include <boost/asio/ip/address.hpp>

#include "app/browser/own_addresses.h"

namespace qel::app::browser {

enum class Reach { public_web, local_network, unknown };

// `own` as read just before; unknown when the kernel cannot be asked.
Reach reach(const boost::asio::ip::address& destination, const OwnAddresses& own);

}  // namespace qel::app::browser
