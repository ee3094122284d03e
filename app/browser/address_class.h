#pragma once
// Which network addresses a browser page may reach: public unicast addresses only. Loopback,
// private, shared (carrier-grade NAT), link-local, unspecified, multicast and reserved
// addresses are refused; an IPv4 address written in IPv6 form (mapped "::ffff:a.b.c.d" or
// NAT64 "64:ff9b::a.b.c.d") is judged by its IPv4 address.

#include <boost/asio/ip/address.hpp>

namespace qel::app::browser {

bool public_address(const boost::asio::ip::address& address);

}  // namespace qel::app::browser
