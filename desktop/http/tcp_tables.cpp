#include "desktop/http/tcp_tables.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace qel::desktop {
namespace {

constexpr std::string_view ESTABLISHED = "01";
constexpr std::string_view SYN_RECEIVED = "03";

// Rows are a fixed width of under 200 bytes; a longer line is not the kernel's table.
constexpr std::size_t LONGEST_ROW = 512;

// "0100007F:1F91": the address words as the kernel prints them (each 32-bit word in host
// order), then the port.
std::string address_word(const void* word) {
  std::uint32_t value = 0;
  std::memcpy(&value, word, 4);
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

std::string port_text(in_port_t port) {
  char text[6];
  std::snprintf(text, sizeof text, "%04X", ntohs(port));
  return text;
}

std::string ipv4_form(const sockaddr_in& v4) {
  return address_word(&v4.sin_addr) + ":" + port_text(v4.sin_port);
}

std::string ipv6_form(const in6_addr& address, in_port_t port) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += address_word(&address.s6_addr[4 * i]);
  return out + ":" + port_text(port);
}

// The IPv4 address as an IPv6 socket on an IPv4 connection shows it: ::ffff:a.b.c.d.
std::string mapped_form(const sockaddr_in& v4) {
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(&mapped.s6_addr[12], &v4.sin_addr, 4);
  return ipv6_form(mapped, v4.sin_port);
}

// What one table says of the socket at `local` whose peer is `remote`.
struct Listing {
  bool listed = false;
  std::optional<uid_t> owner;  // only for a live connection
};

std::string_view next_field(std::string_view& rest) {
  std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  std::string_view field = rest.substr(0, rest.find(' '));
  rest.remove_prefix(field.size());
  return field;
}

Listing look_up(const char* table, std::string_view local, std::string_view remote) {
  std::ifstream rows(table);
  char line[LONGEST_ROW];
  rows.getline(line, sizeof line);  // the header
  while (rows.getline(line, sizeof line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view rest(line);
    std::string_view fields[8];
    for (std::string_view& field : fields) field = next_field(rest);
    if (fields[1] != local || fields[2] != remote) continue;
    uid_t uid = 0;
    std::string_view uid_text = fields[7];
    auto [end, error] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
    bool live = fields[3] == ESTABLISHED || fields[3] == SYN_RECEIVED;
    if (!live || error != std::errc() || end != uid_text.data() + uid_text.size()) {
      return {.listed = true};
    }
    return {.listed = true, .owner = uid};
  }
  return {};
}

}  // namespace

std::optional<uid_t> tcp_table_owner(const sockaddr_storage& own, const sockaddr_storage& peer) {
  if (own.ss_family == AF_INET6) {
    const auto& local = reinterpret_cast<const sockaddr_in6&>(own);
    const auto& remote = reinterpret_cast<const sockaddr_in6&>(peer);
    return look_up("/proc/net/tcp6", ipv6_form(local.sin6_addr, local.sin6_port),
                   ipv6_form(remote.sin6_addr, remote.sin6_port))
        .owner;
  }
  const auto& local = reinterpret_cast<const sockaddr_in&>(own);
  const auto& remote = reinterpret_cast<const sockaddr_in&>(peer);
  Listing listing = look_up("/proc/net/tcp", ipv4_form(local), ipv4_form(remote));
  if (listing.listed) return listing.owner;
  return look_up("/proc/net/tcp6", mapped_form(local), mapped_form(remote)).owner;
}

}  // namespace qel::desktop
