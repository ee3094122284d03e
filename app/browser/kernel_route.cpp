#include "app/browser/kernel_route.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

namespace qel::app::browser {
namespace {

// Whether the route's attributes name a gateway, also in any of its next hops.
bool through_gateway(std::span<const char> attributes) {
  int left = static_cast<int>(attributes.size());
  for (auto* attribute = reinterpret_cast<const rtattr*>(attributes.data());
       RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == RTA_GATEWAY || attribute->rta_type == RTA_VIA) return true;
    if (attribute->rta_type != RTA_MULTIPATH) continue;
    int hops_left = static_cast<int>(RTA_PAYLOAD(attribute));
    for (auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute)); RTNH_OK(hop, hops_left);
         hops_left -= RTNH_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop)) {
      const auto* first = reinterpret_cast<const char*>(RTNH_DATA(hop));
      const std::size_t length = hop->rtnh_len - RTNH_LENGTH(0);
      if (through_gateway({first, length})) return true;
    }
  }
  return false;
}

KernelRoute route_kind(const nlmsghdr& message) {
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
  if (route->rtm_type == RTN_LOCAL) return KernelRoute::delivered_here;
  // The protocol tells a link's prefix from a route someone added without a gateway: the kernel
  // makes one for each address, and network managers add the advertised on-link /64 as "ra".
  const bool prefix_route =
      route->rtm_protocol == RTPROT_KERNEL || route->rtm_protocol == RTPROT_RA;
  const auto* attributes = reinterpret_cast<const char*>(RTM_RTA(route));
  const std::size_t length = RTM_PAYLOAD(&message);
  if (route->rtm_type == RTN_UNICAST && prefix_route && !through_gateway({attributes, length}))
    return KernelRoute::link_prefix;
  return KernelRoute::elsewhere;
}

}  // namespace

std::optional<KernelRoute> kernel_route(const boost::asio::ip::address& destination) {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 4;
  if (destination.is_v4()) {
    const auto v4 = destination.to_v4().to_bytes();
    std::memcpy(bytes.data(), v4.data(), v4.size());
  } else {
    bytes = destination.to_v6().to_bytes();
    size = 16;
  }
  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(rtmsg)) + RTA_SPACE(16)] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(size);
  header->nlmsg_type = RTM_GETROUTE;
  header->nlmsg_flags = NLM_F_REQUEST;
  auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
  route->rtm_family = destination.is_v4() ? AF_INET : AF_INET6;
  route->rtm_dst_len = static_cast<unsigned char>(size * 8);
  // The route that matched, with its type, protocol and gateways, not the cache entry made for
  // this one address.
  route->rtm_flags = RTM_F_FIB_MATCH;
  auto* attribute = RTM_RTA(route);
  attribute->rta_type = RTA_DST;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attribute), bytes.data(), size);

  const int channel = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (channel < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char answer[8192];
  ssize_t got = -1;
  if (::sendto(channel, request, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(header->nlmsg_len)) {
    // The kernel answers within the send; an answer that is not there is no answer.
    got = ::recv(channel, answer, sizeof answer, MSG_DONTWAIT);
  }
  ::close(channel);
  if (got <= 0) return std::nullopt;
  int left = static_cast<int>(got);
  for (auto* message = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(message, left);
       message = NLMSG_NEXT(message, left)) {
    if (message->nlmsg_type == NLMSG_ERROR) {
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
      // No route, or one that refuses: a connection fails there too, and reaches no one.
      switch (-static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error) {
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EACCES:
        case EPERM:
          return KernelRoute::elsewhere;
        default:
          return std::nullopt;
      }
    }
    if (message->nlmsg_type == RTM_NEWROUTE && message->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)))
      return route_kind(*message);
  }
  return std::nullopt;
}

}  // namespace qel::app::browser
