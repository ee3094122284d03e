#pragma once
// Which network addresses a browser page may reach: public unicast addresses only. Loopback,
// private, shared (carrier-grade NAT), link-local, site-local, unspecified, multicast and
// reserved addresses are refused; an IPv4 address written in IPv6 form (mapped
// "::ffff:a.b.c.d", compatible "::a.b.c.d", NAT64 "64:ff9b::a.b.c.d", 6to4 "2002:aabb:ccdd::")
// is judged by its IPv4 address, and a local network's NAT64 prefix 64:ff9b:1::/48 is refused.

#include <boost/asio/ip/address.hpp>
#include <optional>

namespace qel::app::browser {

bool public_address(const boost::asio::ip::address& address);

// The IPv4 address an IPv6 address stands for in one of the forms above; none for any other.
std::optional<boost::asio::ip::address_v4> embedded_ipv4(
    const boost::asio::ip::address_v6& address);

}  // namespace qel::app::browser
