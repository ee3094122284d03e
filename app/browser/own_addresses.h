#pragma once
// This computer's own addresses, as its network interfaces have them at the moment of asking.
// A connection to any of them reaches a service here, however public the address looks.
// Interfaces come and go (a network joined, an address assigned later), so the list is read
// anew on every call and never kept.

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <vector>

namespace qel::app::browser {

// None when the interfaces cannot be read.
std::optional<std::vector<boost::asio::ip::address>> own_addresses();

// Whether `address` is one of `own`, or stands for one in an IPv6 form that carries an IPv4
// address (mapped, compatible, NAT64, 6to4: a gateway takes it there); an IPv6 address's scope
// does not matter.
bool among_own(const boost::asio::ip::address& address,
               const std::vector<boost::asio::ip::address>& own);

}  // namespace qel::app::browser
