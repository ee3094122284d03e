/*
 * Turns devices.json into the list of paired devices, or into one error for the whole file. `load`
 * settles that the file is private and unchanged between check and read, then hands its text to
 * `parse`. There the JSON reader fills plain string records through the two `Record`
 * specialisations, and each entry is checked before it is copied into a `Device`. Addresses are
 * kept in binary form, in network byte order, and the address functions convert them where a
 * number or text is needed. `find` later hands out pointers into the list held by `App`.
 */
#include "desktop/peers/devices.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "desktop/app.h"
#include "desktop/storage/private_file.h"
#include "desktop/storage/system_error.h"
#include "desktop/text/utf8.h"
#include "protocol/strict_json.h"

namespace qel::desktop::devices {
namespace {

// The file as written, before any rule but its shape.
struct FileDevice {
  std::string id, name, kind, url, capability;
};
struct File {
  std::string schema;
  std::vector<FileDevice> devices;
};

constexpr std::size_t MOST_DEVICES = 16;
constexpr std::string_view NOT_PRIVATE = "devices.json must be a private file owned by this user";

// Both letter cases pass and the text is not normalised, so the capability keeps the case it has
// in the file.
bool hex_capability(std::string_view text) {
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

bool valid_kind(std::string_view kind) {
  return kind == "laptop" || kind == "server" || kind == "phone";
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // `port` is 16 bits wide, so from_chars itself reports 70000 as out of range, while 65535
  // passes. Leading zeros are allowed within the five digits: "00080" gives 80.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace
}  // namespace qel::desktop::devices

namespace qel::protocol::json {

// The strings are the JSON keys and must match the file. Self is a template parameter so that the
// same list can serve const and mutable records. It has to stand before `decode<File>` is used,
// because the elements of "devices" are of this type.
template <>
struct Record<desktop::devices::FileDevice> {
  static constexpr std::string_view name = "FileDevice";
  template <class Visit, class Self>
  static void fields(Visit& visit, Self& self) {
    visit("id", self.id);
    visit("name", self.name);
    visit("kind", self.kind);
    visit("url", self.url);
    visit("capability", self.capability);
  }
};

template <>
struct Record<desktop::devices::File> {
  static constexpr std::string_view name = "File";
  template <class Visit, class Self>
  static void fields(Visit& visit, Self& self) {
    visit("schema", self.schema);
    visit("devices", self.devices);
  }
};

}  // namespace qel::protocol::json

namespace qel::desktop::devices {

std::string SocketAddress::text() const {
  char ip[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
    // The brackets keep the colons of the address apart from the one before the port. The port is
    // stored in network order, so ntohs is needed to print it.
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
  ::inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(v4.sin_port));
}

bool SocketAddress::loopback() const {
  if (storage.ss_family == AF_INET6) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
  return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
}

bool parse_socket_address(std::string_view text, SocketAddress& out) {
  // The last colon is the one before the port, also in "[::1]:80". Without a port, "[::1]" splits
  // inside the brackets and leaves "1]", which `parse_port` refuses.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::uint16_t port = 0;
  if (!parse_port(text.substr(colon + 1), port)) return false;
  std::string_view host = text.substr(0, colon);
  // Clears whatever the caller had, so fields not set below, such as the IPv6 scope id, are zero.
  // A failure after this point leaves `out` reset, so it is meaningful only when the result is
  // true.
  out = SocketAddress{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton needs a terminated string, which a view does not promise, hence the copy.
    const std::string inner(host.substr(1, host.size() - 2));
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out.storage);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6.sin6_addr) != 1) return false;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return true;
  }
  // inet_pton takes only the four dotted decimal parts, without leading zeros.
  const std::string dotted(host);
  auto& v4 = reinterpret_cast<sockaddr_in&>(out.storage);
  if (::inet_pton(AF_INET, dotted.c_str(), &v4.sin_addr) != 1) return false;
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  out.length = sizeof(sockaddr_in);
  return true;
}

bool private_overlay(const in_addr& v4) {
  std::uint32_t address = ntohl(v4.s_addr);
  bool loopback = (address >> 24) == 127;
  bool overlay = (address & 0xFFC00000u) == 0x64400000u;  // 100.64.0.0/10
  return loopback || overlay;
}

bool private_overlay(const in6_addr& v6) { return IN6_IS_ADDR_LOOPBACK(&v6); }

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 32 || id == "local") return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool valid_name(std::string_view name) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < name.size();) {
    char32_t c = 0;
    // `next_scalar` moves `at` forward itself, which is why the loop header has no step. Counting
    // scalars means a two-byte letter adds one, so 40 characters can take up to 160 bytes.
    if (!next_scalar(name, at, c)) return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    ++characters;
  }
  return characters >= 1 && characters <= 40;
}

Result<std::vector<Device>> load(const std::filesystem::path& state_dir) {
  const auto path = state_dir / "devices.json";
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::vector<Device>{};
  if (!is_private_file(status)) return fail(std::string(NOT_PRIVATE));
  // Read what was checked: no link followed, no FIFO waited on, the same file lstat saw.
  OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) {
    // With O_NOFOLLOW, a link put in place after lstat makes open fail with ELOOP, which is
    // reported like any other file that is not private.
    return errno == ELOOP ? fail(std::string(NOT_PRIVATE)) : fail(system_error_text(errno));
  }
  struct stat opened {};
  // Device and inode together identify a file, so a replacement made between lstat and open is
  // noticed. Privacy is tested again because the mode or owner may have changed in that gap. The
  // read below uses this same descriptor, not the path.
  if (::fstat(file.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
      opened.st_ino != status.st_ino || !is_private_file(opened)) {
    return fail(std::string(NOT_PRIVATE));
  }
  auto text = read_descriptor(file.get());
  if (!text) return text.error();
  if (!valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return parse(*text);
}

Result<std::vector<Device>> parse(std::string_view text) {
  auto file = protocol::json::decode<File>(text);
  if (!file) return file.error().context("devices file is not valid");
  // The schema is compared exactly, so a file of another version is refused before its entries are
  // looked at.
  if (file->schema != "qel.devices.v1" || file->devices.size() > MOST_DEVICES) {
    return fail("unsupported devices file");
  }
  std::vector<Device> devices;
  for (const FileDevice& entry : file->devices) {
    Device device;
    std::string_view rest = entry.url;
    if (!rest.starts_with("http://")) return fail("device url must be http://<ip>:<port>");
    rest.remove_prefix(7);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    if (!parse_socket_address(rest, device.address)) {
      return fail("device url must be http://<ip>:<port>");
    }
    const auto& storage = device.address.storage;
    // `parse_socket_address` has set the family to one of the two, and that picks the overload and
    // the structure the storage is read as.
    const bool allowed =
        storage.ss_family == AF_INET6
            ? private_overlay(reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr)
            : private_overlay(reinterpret_cast<const sockaddr_in&>(storage).sin_addr);
    if (!allowed) {
      return fail("device " + entry.id + " is not on loopback or a private overlay address");
    }
    bool repeated = false;
    // Compares with the entries accepted so far. With at most 16 devices this is 120 comparisons
    // at worst, so no set is needed.
    for (const Device& earlier : devices) repeated = repeated || earlier.id == entry.id;
    if (!valid_id(entry.id) || repeated || !valid_name(entry.name)) {
      return fail("invalid device id or name");
    }
    if (!valid_kind(entry.kind)) return fail("invalid device kind");
    if (!hex_capability(entry.capability)) return fail("invalid device capability");
    device.id = entry.id;
    device.name = entry.name;
    device.kind = entry.kind;
    device.capability = entry.capability;
    devices.push_back(std::move(device));
  }
  return devices;
}

// The pointer leads into `app.devices`, so it holds only while that vector is not changed. Null is
// an ordinary result that callers must test.
const Device* find(const App& app, std::string_view id) {
  for (const Device& device : app.devices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

}  // namespace qel::desktop::devices
