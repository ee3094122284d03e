#pragma once
// This computer's own addresses, and the prefix each has on its interface, as the network
// interfaces have them at the moment of asking. A connection to any of the addresses reaches a
// service here, however public the address looks; one to another address inside a prefix reaches
// a neighbour on that link (the home's global /64, the same public IPv4 subnet). Interfaces come
// and go (a network joined, an address assigned later), so the list is read anew on every call
// and never kept.

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <vector>

namespace qel::app::browser {

struct InterfacePrefix {
  boost::asio::ip::address address;  // the interface's own address in it
  unsigned length = 0;               // bits
};

struct OwnAddresses {
  std::vector<boost::asio::ip::address> addresses;
  std::vector<InterfacePrefix> prefixes;
};

// None when the interfaces cannot be read.
std::optional<OwnAddresses> own_addresses();

// Whether `address` is one of `own`, or stands for one in an IPv6 form that carries an IPv4
// address (mapped, compatible, NAT64, 6to4: a gateway takes it there); an IPv6 address's scope
// does not matter.
bool among_own(const boost::asio::ip::address& address,
               const std::vector<boost::asio::ip::address>& own);

// Whether `address`, or the IPv4 address it stands for in one of those forms, lies inside one of
// `prefixes`.
bool within_prefixes(const boost::asio::ip::address& address,
                     const std::vector<InterfacePrefix>& prefixes);

// The address itself without an IPv6 scope, and the IPv4 address it stands for, if any: every
// address a connection to it may end at.
std::vector<boost::asio::ip::address> reached_forms(const boost::asio::ip::address& address);

}  // namespace qel::app::browser
