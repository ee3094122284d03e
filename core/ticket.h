#pragma once
// Identifiers made from random bytes the caller supplies (the keeper reads them from the
// system): version-4 UUIDs as 32 lower-case hex digits without dashes, and handoff tickets.

#include <array>
#include <cstdint>
#include <string>

namespace qel::core {

// Sets the version (4) and variant (10xx) bits of the 16 bytes and writes them as 32 lower-case
// hex digits.
std::string uuid_v4_hex(std::array<std::uint8_t, 16> random);

// Two version-4 UUIDs joined: 64 lower-case hex digits.
std::string handoff_ticket(const std::array<std::uint8_t, 32>& random);

}  // namespace qel::core
