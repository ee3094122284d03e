/*
 * Makes a UUID from 16 bytes of kernel randomness by fixing its version and variant bits, then
 * writing hexadecimal.
 */
#include "app/owner/identifiers.h"

#include <sys/random.h>

#include <array>
#include <cstdint>

namespace qel::app::owner {

std::string random_uuid(UuidCase letters) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // A short or interrupted read keeps the bytes already filled, and the next pass asks for the
  // rest.
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  // Only the high four bits change: 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const char* digits = letters == UuidCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace qel::app::owner
