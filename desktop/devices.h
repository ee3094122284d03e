#pragma once
// Paired devices: what start-up and the service state need of them. The device file's rules
// and the exchange with a device come with the peer-device routes.

#include <netinet/in.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace qel::desktop::devices {

struct Device {
  std::string id;
  std::string address;
  std::string capability;
};

// An address the service may listen on: IPv4 127.0.0.0/8 or 100.64.0.0/10, IPv6 ::1 only.
bool private_overlay(const in_addr& v4);
bool private_overlay(const in6_addr& v6);

// A display name: 1 to 40 characters (not bytes), valid UTF-8, no control character.
bool valid_name(std::string_view name);

// The paired devices of <state_dir>/devices.json; none when the file's status cannot be read.
Result<std::vector<Device>> load(const std::filesystem::path& state_dir);

}  // namespace qel::desktop::devices
