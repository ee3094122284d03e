#pragma once
// The two value rules of presence events.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel::desktop::presence {

// The text without control characters (U+0000 to U+001F, U+007F to U+009F), cut to its first
// `max_characters` characters (scalar values, not bytes). Malformed UTF-8 is replaced by U+FFFD
// first.
std::string plain(std::string_view text, std::size_t max_characters);

// The value when it is 1 to `max_bytes` bytes of ASCII letters, digits, "_", ".", ":" or "-".
bool token(std::string_view value, std::size_t max_bytes);

}  // namespace qel::desktop::presence
