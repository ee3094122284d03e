#include "app/browser/own_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace qel::app::browser {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// The address a connection to `to` goes to: the IPv4 one for a mapped form, and an IPv6 one
// without its scope.
address destination(const address& to) {
  if (!to.is_v6()) return to;
  const address_v6 v6 = to.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  return address_v6(v6.to_bytes());
}

}  // namespace

std::optional<std::vector<address>> own_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<address> addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      addresses.push_back(address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in->sin6_addr.s6_addr, bytes.size());
      addresses.push_back(address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

bool among_own(const address& to, const std::vector<address>& own) {
  const address reached = destination(to);
  return std::any_of(own.begin(), own.end(),
                     [&](const address& mine) { return destination(mine) == reached; });
}

}  // namespace qel::app::browser
