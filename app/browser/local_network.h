#pragma once
// Whether a connection to a public address would stay on this computer or its local network,
// as the interfaces and the kernel's routes are at the moment of asking: one of this computer's
// own addresses, an address the kernel delivers here, or a neighbour inside the prefix of one of
// the interfaces (by its address's prefix, or by an on-link route, whoever added it). A route
// through a tunnel, and a tunnel's catch-all, lead to the public web (kernel_route.h says how
// routes are told apart). An IPv6 form that carries an IPv4 address is judged by both.

#include <boost/asio/ip/address.hpp>
#include <cstdint>

#include "app/browser/own_addresses.h"

namespace qel::app::browser {

enum class Reach { public_web, local_network, unknown };

// A connection to `destination` on `port`, `own` as read just before; unknown when the kernel
// cannot be asked.
Reach reach(const boost::asio::ip::address& destination, std::uint16_t port,
            const OwnAddresses& own);

}  // namespace qel::app::browser
