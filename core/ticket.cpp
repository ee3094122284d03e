/*
 * Turns random bytes supplied by the caller into lowercase hex ids: one version 4 UUID without
 * dashes, or two joined into a 64-character ticket.
 */
#include "core/ticket.h"

#include <algorithm>

namespace qel::core {

namespace {

void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
}

}  // namespace

std::string uuid_v4_hex(std::array<std::uint8_t, 16> random) {
  // Sets the version and variant bits: 0xFF in byte 6 becomes 0x4F, and in byte 8 becomes 0xBF.
  // The other 122 bits stay random.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);
  std::string hex;
  hex.reserve(32);
  append_hex(hex, random.data(), random.size());
  return hex;
}

std::string handoff_ticket(const std::array<std::uint8_t, 32>& random) {
  std::array<std::uint8_t, 16> first{};
  std::array<std::uint8_t, 16> second{};
  std::copy(random.begin(), random.begin() + 16, first.begin());
  std::copy(random.begin() + 16, random.end(), second.begin());
  return uuid_v4_hex(first) + uuid_v4_hex(second);
}

}  // namespace qel::core
