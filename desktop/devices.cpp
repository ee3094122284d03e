/*
 * Holds the checks on listen addresses and display names, and the check of the device file's type,
 * owner and permissions.
 */
#include "desktop/devices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "desktop/utf8.h"

namespace qel::desktop::devices {

bool private_overlay(const in_addr& v4) {
  // Converted to host order first, so that the shift and the mask work on the leading octets.
  std::uint32_t address = ntohl(v4.s_addr);
  bool loopback = (address >> 24) == 127;
  bool overlay = (address & 0xFFC00000u) == 0x64400000u;  // 100.64.0.0/10
  return loopback || overlay;
}

bool private_overlay(const in6_addr& v6) { return IN6_IS_ADDR_LOOPBACK(&v6); }

bool valid_name(std::string_view name) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < name.size();) {
    char32_t c = 0;
    if (!next_scalar(name, at, c)) return false;
    // Refuses the control ranges on both sides of printable ASCII: below 0x20, and 0x7F to 0x9F.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    ++characters;
  }
  return characters >= 1 && characters <= 40;
}

Result<std::vector<Device>> load(const std::filesystem::path& state_dir) {
  auto file = state_dir / "devices.json";
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return std::vector<Device>{};
  // Any permission bit for group or others is refused: mode 0600 passes, 0640 leaves 040 and
  // fails.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    return fail("devices.json must be a private file owned by this user");
  }
  // The device file's rules come with the paired-device routes; until then no device is
  // paired.
  return std::vector<Device>{};
}

}  // namespace qel::desktop::devices
