#include "app/browser/address_class.h"

#include <cstdint>

namespace qel::app::browser {
namespace {

struct Range4 {
  std::uint32_t network;
  int prefix;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr Range4 REFUSED_V4[] = {
    {v4(0, 0, 0, 0), 8},       // "this network"
    {v4(10, 0, 0, 0), 8},      // private
    {v4(100, 64, 0, 0), 10},   // shared address space
    {v4(127, 0, 0, 0), 8},     // loopback
    {v4(169, 254, 0, 0), 16},  // link-local
    {v4(172, 16, 0, 0), 12},   // private
    {v4(192, 168, 0, 0), 16},  // private
    {v4(224, 0, 0, 0), 4},     // multicast
    {v4(240, 0, 0, 0), 4},     // reserved, and the broadcast address
};

bool public_v4(std::uint32_t address) {
  for (const auto& range : REFUSED_V4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
    if ((address & mask) == range.network) return false;
  }
  return true;
}

// The IPv4 address in the four bytes from `at` on.
std::uint32_t embedded_v4(const boost::asio::ip::address_v6::bytes_type& bytes, std::size_t at = 12) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

bool starts_with(const boost::asio::ip::address_v6::bytes_type& bytes,
                 std::initializer_list<unsigned char> prefix) {
  std::size_t i = 0;
  for (unsigned char byte : prefix)
    if (bytes[i++] != byte) return false;
  return true;
}

bool public_v6(const boost::asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  if (address.is_unspecified() || address.is_loopback()) return false;
  if (const auto v4 = embedded_ipv4(address)) return public_v4(v4->to_uint());
  // 64:ff9b:1::/48, NAT64 prefixes of a local network, which places the IPv4 address as it likes.
  if (starts_with(bytes, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return false;
  if ((bytes[0] & 0xfe) == 0xfc) return false;                        // fc00::/7 unique local
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;  // fe80::/10 link-local
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0xc0) return false;  // fec0::/10 site-local
  if (bytes[0] == 0xff) return false;                                // ff00::/8 multicast
  return true;
}

}  // namespace

std::optional<boost::asio::ip::address_v4> embedded_ipv4(
    const boost::asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  if (address.is_v4_mapped()) return boost::asio::ip::address_v4(embedded_v4(bytes));
  // ::a.b.c.d, the IPv4-compatible form.
  if (starts_with(bytes, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
    return boost::asio::ip::address_v4(embedded_v4(bytes));
  // 64:ff9b::/96, the well-known NAT64 prefix.
  if (starts_with(bytes, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}))
    return boost::asio::ip::address_v4(embedded_v4(bytes));
  // 2002::/16, 6to4: the IPv4 address follows the prefix.
  if (starts_with(bytes, {0x20, 0x02})) return boost::asio::ip::address_v4(embedded_v4(bytes, 2));
  return std::nullopt;
}

bool public_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return public_v4(address.to_v4().to_uint());
  return public_v6(address.to_v6());
}

}  // namespace qel::app::browser
