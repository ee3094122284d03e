#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding) in its canonical form only:
// what clients send with uploads and what the forward sends on.

#include <optional>
#include <string>
#include <string_view>

namespace qel::desktop {

// Padded standard Base64 of `bytes`.
std::string encode_base64(std::string_view bytes);
// The same, written at the end of `out`.
void append_base64(std::string& out, std::string_view bytes);

// The bytes of a canonical encoding; none for anything else: a length that is not a multiple
// of four, a character outside the alphabet (white space and line breaks included), missing or
// misplaced padding, or leftover bits after the last byte that are not zero.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace qel::desktop
