#include "app/browser/kernel_route.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/browser/route_netlink.h"

namespace qel::app::browser {
namespace {

using boost::asio::ip::address;

template <typename Value>
std::span<const std::byte> bytes_of(const Value& value) {
  return std::as_bytes(std::span(&value, 1));
}

std::vector<std::byte> address_bytes(const address& any) {
  const auto copy = [](const auto& bytes) {
    const auto all = std::as_bytes(std::span(bytes));
    return std::vector<std::byte>(all.begin(), all.end());
  };
  return any.is_v4() ? copy(any.to_v4().to_bytes()) : copy(any.to_v6().to_bytes());
}

std::optional<address> address_from(std::span<const std::byte> value) {
  if (value.size() == 4) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), value.data(), bytes.size());
    return boost::asio::ip::address_v4(bytes);
  }
  if (value.size() == 16) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), value.data(), bytes.size());
    return boost::asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

enum class Match { this_address, matched_route };

struct Question {
  address destination;
  std::uint16_t port = 0;
  std::optional<address> source;
  unsigned short also = 0;  // an attribute type asked besides, none when 0
};

// The look-up of a TCP connection from this process: the kernel takes the loopback device as
// its incoming interface by itself, as for every connection made here.
NetlinkQuestion route_question(const Question& asked, Match match) {
  const auto destination = address_bytes(asked.destination);
  const auto bits = static_cast<unsigned char>(destination.size() * 8);
  rtmsg route{};
  route.rtm_family = asked.destination.is_v4() ? AF_INET : AF_INET6;
  route.rtm_dst_len = bits;
  route.rtm_src_len = asked.source ? bits : 0;
  // The route that matched, with its prefix, type and next hops, or the entry made for this one
  // address, with the source the kernel picked.
  route.rtm_flags = match == Match::matched_route ? RTM_F_FIB_MATCH : 0;
  NetlinkQuestion question(RTM_GETROUTE, bytes_of(route));
  question.add(RTA_DST, destination);
  if (asked.source) question.add(RTA_SRC, address_bytes(*asked.source));
  const std::uint8_t protocol = IPPROTO_TCP;
  question.add(RTA_IP_PROTO, bytes_of(protocol));
  const std::uint16_t port = htons(asked.port);
  question.add(RTA_DPORT, bytes_of(port));
  const std::uint32_t user = ::geteuid();
  question.add(RTA_UID, bytes_of(user));
  if (asked.also) question.add(asked.also, bytes_of(user));
  return question;
}

// The kernel's refusal: no route, or one that refuses, which a connection meets too and reaches
// no one with. Any other refusal (a question it would not take) answers nothing.
std::optional<KernelRoute> refused(int error) {
  switch (error) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EACCES:
    case EPERM:
      return KernelRoute::elsewhere;
    default:
      return std::nullopt;
  }
}

// Whether the device finds the hosts on its link by asking them (ARP, neighbour discovery), as
// an Ethernet, a Wi-Fi, a bridge, a veth or the loopback device do; a point-to-point or no-ARP
// device (tun, WireGuard, PPP) sends everything to its one far end. None when it cannot be read.
std::optional<bool> resolves_neighbours(RouteChannel& channel, int device) {
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = device;
  const auto answer = channel.ask(NetlinkQuestion(RTM_GETLINK, bytes_of(link)));
  if (!answer || answer->error || answer->message.size() < NLMSG_SPACE(sizeof(ifinfomsg)))
    return std::nullopt;
  const auto* found = static_cast<const ifinfomsg*>(NLMSG_DATA(answer->message.data()));
  return (found->ifi_flags & (IFF_NOARP | IFF_POINTOPOINT)) == 0;
}

struct Hop {
  bool gateway = false;
  int device = 0;  // 0 when the route names none (a next-hop object the kernel does not spell out)
};

void read_hop(Hop& hop, const NetlinkAttribute& attribute) {
  if (attribute.type == RTA_GATEWAY || attribute.type == RTA_VIA) hop.gateway = true;
  if (attribute.type == RTA_OIF && attribute.value.size() == sizeof(std::uint32_t))
    std::memcpy(&hop.device, attribute.value.data(), sizeof(std::uint32_t));
}

// The route's next hops: its own gateway and device, or each hop of a multipath route.
std::vector<Hop> hops_of(const std::vector<NetlinkAttribute>& attributes) {
  Hop own;
  std::vector<Hop> hops;
  for (const auto& attribute : attributes) {
    read_hop(own, attribute);
    if (attribute.type != RTA_MULTIPATH) continue;
    auto bytes = attribute.value;
    while (bytes.size() >= sizeof(rtnexthop)) {
      rtnexthop next;
      std::memcpy(&next, bytes.data(), sizeof next);
      if (next.rtnh_len < sizeof next || next.rtnh_len > bytes.size()) break;
      Hop hop{false, next.rtnh_ifindex};
      for (const auto& inner :
           attributes_in(bytes.subspan(RTNH_LENGTH(0), next.rtnh_len - RTNH_LENGTH(0))))
        read_hop(hop, inner);
      hops.push_back(hop);
      bytes = bytes.subspan(std::min<std::size_t>(RTNH_ALIGN(next.rtnh_len), bytes.size()));
    }
  }
  if (hops.empty()) hops.push_back(own);
  return hops;
}

std::optional<KernelRoute> route_kind(RouteChannel& channel, const NetlinkAnswer& answer) {
  if (answer.message.size() < NLMSG_SPACE(sizeof(rtmsg))) return std::nullopt;
  rtmsg route;
  std::memcpy(&route, NLMSG_DATA(answer.message.data()), sizeof route);
  if (route.rtm_type == RTN_LOCAL) return KernelRoute::delivered_here;
  // A default route and the halves that a VPN lays over it lead to the public web, whatever
  // device carries them.
  if (route.rtm_type != RTN_UNICAST || route.rtm_dst_len <= 1) return KernelRoute::elsewhere;
  // Any hop that reaches the link directly makes the prefix a neighbour's: a multipath route
  // spreads connections over all of them.
  for (const Hop& hop : hops_of(attributes_after(answer, sizeof(rtmsg)))) {
    if (hop.gateway) continue;
    if (hop.device == 0) return KernelRoute::link_prefix;
    const auto asks = resolves_neighbours(channel, hop.device);
    if (!asks) return std::nullopt;
    if (*asks) return KernelRoute::link_prefix;
  }
  return KernelRoute::elsewhere;
}

std::optional<KernelRoute> ask(Question asked) {
  RouteChannel channel;
  if (!channel.open()) return std::nullopt;
  // An IPv4 connection without a source looks its route up once to pick one, then again with
  // it, which rules that select by source see (IPv6 keeps its first look-up).
  if (asked.destination.is_v4()) {
    const auto answer = channel.ask(route_question(asked, Match::this_address));
    if (!answer) return std::nullopt;
    if (answer->error) return refused(answer->error);
    for (const auto& attribute : attributes_after(*answer, sizeof(rtmsg)))
      if (attribute.type == RTA_PREFSRC) asked.source = address_from(attribute.value);
  }
  const auto answer = channel.ask(route_question(asked, Match::matched_route));
  if (!answer) return std::nullopt;
  if (answer->error) return refused(answer->error);
  return route_kind(channel, *answer);
}

}  // namespace

std::optional<KernelRoute> kernel_route(const address& destination, std::uint16_t port) {
  return ask({destination, port, std::nullopt, 0});
}

std::optional<KernelRoute> kernel_route_asking_also(const address& destination, std::uint16_t port,
                                                    unsigned short attribute_type) {
  return ask({destination, port, std::nullopt, attribute_type});
}

}  // namespace qel::app::browser
