#pragma once
// How the kernel would send a TCP connection of this process to an address and port at the
// moment of asking: the route its look-up matches after the policy rules, asked over rtnetlink
// with what the connection's look-up carries (protocol, port, the process's user, and for IPv4
// the source address the kernel picks first and then looks up with), so that `ip rule`
// selectors choose the same table.
//  - delivered here: a local route, as for this computer's own addresses, a prefix on the
//    loopback interface (which makes the whole prefix local) or a route added as "local";
//  - on a link: a route without a gateway on a device that finds its hosts by asking them
//    (Ethernet, Wi-Fi, a bridge, a veth): the neighbours of this computer, whoever added the
//    route (the kernel for an address, a router's advertisement, DHCP's classless routes, a
//    person's second subnet);
//  - elsewhere: through a gateway; through a point-to-point or no-ARP device (tun, WireGuard,
//    PPP), which leads to one far end; a default route or one of the catch-all halves a VPN adds,
//    on any device; or nowhere, which the connection then finds.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>

namespace qel::app::browser {

enum class KernelRoute { delivered_here, link_prefix, elsewhere };

// None when the kernel cannot be asked or refuses the question.
std::optional<KernelRoute> kernel_route(const boost::asio::ip::address& destination,
                                        std::uint16_t port);

// The same question with one more attribute of `attribute_type` (tests: one the kernel does not
// know, which it refuses).
std::optional<KernelRoute> kernel_route_asking_also(const boost::asio::ip::address& destination,
                                                    std::uint16_t port,
                                                    unsigned short attribute_type);

}  // namespace qel::app::browser
