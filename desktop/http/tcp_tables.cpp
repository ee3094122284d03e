#include "desktop/http/tcp_tables.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// What a table says of one pair.
struct Listing {
  bool listed = false;
  std::optional<uid_t> owner;  // only for a live connection
};

// The rows one pass looks for, by "<local> <remote>" as the table prints them, each with the
// pairs it answers.
using WantedRows = std::unordered_map<std::string, std::vector<std::size_t>>;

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

Listing listing_of(std::string_view state, std::string_view uid_text) {
  uid_t uid = 0;
  auto [end, error] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
  bool live = state == ESTABLISHED || state == SYN_RECEIVED;
  if (!live || error != std::errc() || end != uid_text.data() + uid_text.size()) {
    return {.listed = true};
  }
  return {.listed = true, .owner = uid};
}

// A table's rows, read from its start through a descriptor kept open.
class Rows {
 public:
  explicit Rows(int fd) : fd_(fd) { readable_ = fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0; }
  // The next row, without its line end; false at the end of the table or on a read error. A row
  // longer than any of the kernel's is cut.
  bool next(std::string& row) {
    row.clear();
    for (;;) {
      const char* start = buffer_ + at_;
      const char* end = buffer_ + filled_;
      if (const void* line_end = std::memchr(start, '\n', static_cast<std::size_t>(end - start))) {
        const auto length = static_cast<std::size_t>(static_cast<const char*>(line_end) - start);
        row.append(start, std::min(length, LONGEST_ROW - std::min(row.size(), LONGEST_ROW)));
        at_ += length + 1;
        return true;
      }
      row.append(start, std::min(static_cast<std::size_t>(end - start),
                                 LONGEST_ROW - std::min(row.size(), LONGEST_ROW)));
      at_ = filled_ = 0;
      if (!readable_) return !row.empty();
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        readable_ = false;
        return !row.empty();
      }
      filled_ = static_cast<std::size_t>(got);
    }
  }

 private:
  int fd_;
  bool readable_ = false;
  char buffer_[16384];
  std::size_t at_ = 0, filled_ = 0;
};

// One pass over a table, until every wanted row has been read: each pair is handed to `listed`
// as soon as its row is, the first row of a pair deciding. The pairs that are left are unlisted.
void look_up(int table, WantedRows& wanted,
             const std::function<void(std::size_t pair, const Listing&)>& listed) {
  std::size_t left = wanted.size();
  if (left == 0) return;
  Rows rows(table);
  std::string line;
  std::string key;
  rows.next(line);  // the header
  while (left > 0 && rows.next(line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view rest(line);
    std::string_view fields[8];
    for (std::string_view& field : fields) field = next_field(rest);
    key.assign(fields[1]);
    key += ' ';
    key += fields[2];
    auto found = wanted.find(key);
    if (found == wanted.end()) continue;
    const Listing listing = listing_of(fields[3], fields[7]);
    for (std::size_t pair : found->second) listed(pair, listing);
    wanted.erase(found);
    --left;
  }
}

int open_table(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }

std::string key_of(std::string_view local, std::string_view remote) {
  std::string key(local);
  key += ' ';
  key += remote;
  return key;
}

}  // namespace

TcpTables::TcpTables() : ipv4_(open_table("/proc/net/tcp")), ipv6_(open_table("/proc/net/tcp6")) {}

TcpTables::~TcpTables() {
  for (const int table : {ipv4_, ipv6_}) {
    if (table >= 0) ::close(table);
  }
}

void TcpTables::owners(std::span<const SocketPair> pairs,
                       const std::function<void(std::size_t pair, std::optional<uid_t>)>& told) {
  if (ipv4_ < 0) ipv4_ = open_table("/proc/net/tcp");
  if (ipv6_ < 0) ipv6_ = open_table("/proc/net/tcp6");
  WantedRows ipv4_rows, ipv6_rows;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const SocketPair& pair = pairs[i];
    if (pair.own.ss_family == AF_INET6) {
      const auto& local = reinterpret_cast<const sockaddr_in6&>(pair.own);
      const auto& remote = reinterpret_cast<const sockaddr_in6&>(pair.peer);
      ipv6_rows[key_of(ipv6_form(local.sin6_addr, local.sin6_port),
                       ipv6_form(remote.sin6_addr, remote.sin6_port))]
          .push_back(i);
    } else {
      const auto& local = reinterpret_cast<const sockaddr_in&>(pair.own);
      const auto& remote = reinterpret_cast<const sockaddr_in&>(pair.peer);
      ipv4_rows[key_of(ipv4_form(local), ipv4_form(remote))].push_back(i);
    }
  }
  auto tell = [&](std::size_t pair, const Listing& listing) { told(pair, listing.owner); };
  look_up(ipv4_, ipv4_rows, tell);
  // The IPv4 pairs that no IPv4 socket lists, under their IPv4-mapped addresses.
  for (const auto& [key, unlisted] : ipv4_rows) {
    for (std::size_t i : unlisted) {
      const auto& local = reinterpret_cast<const sockaddr_in&>(pairs[i].own);
      const auto& remote = reinterpret_cast<const sockaddr_in&>(pairs[i].peer);
      ipv6_rows[key_of(mapped_form(local), mapped_form(remote))].push_back(i);
    }
  }
  look_up(ipv6_, ipv6_rows, tell);
  for (const auto& [key, unlisted] : ipv6_rows) {
    for (std::size_t i : unlisted) told(i, std::nullopt);
  }
}

void tcp_table_owners(std::span<const SocketPair> pairs,
                      const std::function<void(std::size_t pair, std::optional<uid_t>)>& told) {
  TcpTables tables;
  tables.owners(pairs, told);
}

std::vector<std::optional<uid_t>> tcp_table_owners(std::span<const SocketPair> pairs) {
  std::vector<std::optional<uid_t>> owners(pairs.size());
  tcp_table_owners(pairs,
                   [&](std::size_t pair, std::optional<uid_t> owner) { owners[pair] = owner; });
  return owners;
}

}  // namespace qel::desktop
