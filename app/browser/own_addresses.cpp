#include "app/browser/own_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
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
  std::vector<address> reached = {unscoped(to)};
  if (to.is_v6())
    if (const auto v4 = embedded_ipv4(to.to_v6())) reached.push_back(*v4);
  return std::any_of(own.begin(), own.end(), [&](const address& mine) {
    return std::find(reached.begin(), reached.end(), unscoped(mine)) != reached.end();
  });
}

}  // namespace qel::app::browser
