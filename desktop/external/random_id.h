#pragma once
// Ids of external views and stream connections, and the hexadecimal form of bytes.
#include <optional>
#include <string>
#include <string_view>

namespace qel::desktop::external {

// 16 bytes of the system's secure random source as 32 lower-case hexadecimal digits; none
// when the source fails.
std::optional<std::string> random_id();

// Lower-case hexadecimal digits of `bytes`.
std::string hex(std::string_view bytes);

// The bytes of an even number of hexadecimal digits of either case; none otherwise.
std::optional<std::string> unhex(std::string_view digits);

}  // namespace qel::desktop::external
