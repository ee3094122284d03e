#pragma once
// How the kernel would send a connection to an address at the moment of asking: the route its
// look-up matches (after the policy rules), asked over rtnetlink.
//  - delivered here: a local route, as for this computer's own addresses, a prefix on the
//    loopback interface (which makes the whole prefix local) or a route added as "local";
//  - on a link's own prefix: a route without a gateway that the kernel made for an interface's
//    address, or that a router advertised as on-link (the home's /64 beside an address of its
//    own /128): the neighbours of this computer;
//  - elsewhere: through a gateway, along a route that merely has no gateway (a tunnel's
//    catch-all, a point-to-point link's default), or nowhere, which the connection then finds.

#include <boost/asio/ip/address.hpp>
#include <optional>

namespace qel::app::browser {

enum class KernelRoute { delivered_here, link_prefix, elsewhere };

// None when the kernel cannot be asked.
std::optional<KernelRoute> kernel_route(const boost::asio::ip::address& destination);

}  // namespace qel::app::browser
