#pragma once
// Paired devices: other instances of this service, on this machine's loopback or on a private
// overlay network, listed by the owner in <state_dir>/devices.json with each peer's own
// capability. The file is read and checked once at start-up; the list then lives in
// `App.devices` unchanged for the life of the process and is read without a lock.
//
// The rules here are shared: `private_overlay` also judges --listen, `valid_name` also --name
// and the names of external hosts. Calls to a device are in desktop/peers/device_exchange.h.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace qel::desktop {

struct App;

namespace devices {

// An IP socket address, parsed from a device's URL; never a host name.
struct SocketAddress {
  sockaddr_storage storage{};  // sockaddr_in or sockaddr_in6, port included
  socklen_t length = 0;

  // "10.0.0.1:80" or "[::1]:80": what the peer's `Host` header must say.
  std::string text() const;
  // 127.0.0.0/8 or ::1: another service on this same machine.
  bool loopback() const;
};

// "1.2.3.4:5" or "[v6]:5" (no scope id) as an address; false when the text is anything else.
bool parse_socket_address(std::string_view text, SocketAddress& out);

struct Device {
  std::string id;          // the device id rule, unique in the file
  std::string name;        // the display-name rule
  std::string kind;        // "laptop", "server" or "phone"
  std::string capability;  // 64 hex digits, sent unchanged as the bearer; never shown or logged
  SocketAddress address;
};

// An address the service may listen on or call: IPv4 127.0.0.0/8 or 100.64.0.0/10, IPv6 ::1
// only (an IPv4-mapped address is refused).
bool private_overlay(const in_addr& v4);
bool private_overlay(const in6_addr& v6);

// 1 to 32 bytes of lower-case ASCII letters, digits or "-"; never "local", which names this
// service itself in the device routes.
bool valid_id(std::string_view id);

// A display name: 1 to 40 characters (not bytes), valid UTF-8, no control character
// (U+0000 to U+001F, U+007F to U+009F).
bool valid_name(std::string_view name);

// The paired devices of <state_dir>/devices.json, in file order. Nothing at the path (its own
// status unreadable) is no devices. Anything else must be a regular file, not a link, owned by
// the effective user with no group or other permission bits ("devices.json must be a private
// file owned by this user"), whose content `parse` accepts.
Result<std::vector<Device>> load(const std::filesystem::path& state_dir);

// Checks the whole file; the first bad entry decides the error and no device is returned:
// "devices file is not valid: <the JSON reader's error>" (unknown, missing or repeated keys
// too), "unsupported devices file" (schema, more than 16), then per entry in this order
// "device url must be http://<ip>:<port>", "device <id> is not on loopback or a private
// overlay address", "invalid device id or name", "invalid device kind",
// "invalid device capability".
Result<std::vector<Device>> parse(std::string_view text);

// The first paired device whose id is exactly `id`, or null.
const Device* find(const App& app, std::string_view id);

}  // namespace devices
}  // namespace qel::desktop
