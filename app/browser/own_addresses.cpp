/*
 * Reads the network interfaces' addresses and prefixes and tests a destination against them.
 * own_addresses takes a fresh list from getifaddrs, and its two parts are what among_own and
 * within_prefixes expect. Both tests first expand the destination with reached_forms, so one that
 * carries an IPv4 address is compared in both families.
 */
#include "app/browser/own_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "app/browser/address_class.h"

namespace qel::app::browser {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// An address without an IPv6 scope, which names no other computer.
address unscoped(const address& any) {
  return any.is_v6() ? address(address_v6(any.to_v6().to_bytes())) : any;
}

// Gives none for a null pointer, as an entry without an address or mask has, and for families
// other than IPv4 and IPv6. An IPv6 scope is left behind, since only the 16 address bytes are
// copied.
std::optional<address> socket_address(const sockaddr* from) {
  if (!from) return std::nullopt;
  if (from->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(from);
    return address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (from->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(from);
    address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in->sin6_addr.s6_addr, bytes.size());
    return address_v6(bytes);
  }
  return std::nullopt;
}

// The set bits of a network mask.
unsigned mask_length(const address& mask) {
  unsigned length = 0;
  if (mask.is_v4()) return std::popcount(mask.to_v4().to_uint());
  for (unsigned char byte : mask.to_v6().to_bytes()) length += std::popcount(byte);
  return length;
}

// The bytes of an address of either family, in network order.
std::vector<unsigned char> bytes_of(const address& any) {
  if (any.is_v4()) {
    const auto bytes = any.to_v4().to_bytes();
    return {bytes.begin(), bytes.end()};
  }
  const auto bytes = any.to_v6().to_bytes();
  return {bytes.begin(), bytes.end()};
}

bool same_prefix(const address& one, const address& other, unsigned length) {
  if (one.is_v4() != other.is_v4()) return false;
  const auto a = bytes_of(one), b = bytes_of(other);
  for (unsigned bit = 0; bit < length && bit < a.size() * 8; bit += 8) {
    const unsigned bits = std::min(8u, length - bit);
    // Keeps the top `bits` bits of the byte. For a length of 20 the third round has bits = 4, and
    // 0xff00 >> 4 cut to a byte is 0xf0; a whole byte gives 0xff. A length of 0 skips the loop, so
    // it matches every address of the same family.
    const unsigned char mask = static_cast<unsigned char>(0xff00 >> bits);
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<OwnAddresses> own_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  OwnAddresses own;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    const auto mine = socket_address(entry->ifa_addr);
    if (!mine) continue;
    own.addresses.push_back(*mine);
    // An entry without a usable mask still counts as an own address; it just adds no prefix.
    if (const auto mask = socket_address(entry->ifa_netmask);
        mask && mask->is_v4() == mine->is_v4())
      own.prefixes.push_back({*mine, mask_length(*mask)});
  }
  ::freeifaddrs(list);
  return own;
}

std::vector<address> reached_forms(const address& to) {
  std::vector<address> reached = {unscoped(to)};
  if (to.is_v6())
    if (const auto v4 = embedded_ipv4(to.to_v6())) reached.push_back(*v4);
  return reached;
}

bool among_own(const address& to, const std::vector<address>& own) {
  const auto reached = reached_forms(to);
  return std::any_of(own.begin(), own.end(), [&](const address& mine) {
    return std::find(reached.begin(), reached.end(), unscoped(mine)) != reached.end();
  });
}

bool within_prefixes(const address& to, const std::vector<InterfacePrefix>& prefixes) {
  const auto reached = reached_forms(to);
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const InterfacePrefix& prefix) {
    return std::any_of(reached.begin(), reached.end(), [&](const address& form) {
      return same_prefix(form, prefix.address, prefix.length);
    });
  });
}

}  // namespace qel::app::browser
