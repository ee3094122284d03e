#pragma once
// UTF-8 checks for text that comes from outside: command lines, child output, paths.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::desktop {

// Decodes one scalar value at `at` and advances past it; false on a malformed sequence
// (overlong forms, surrogates and values above U+10FFFF included).
bool next_scalar(std::string_view text, std::size_t& at, char32_t& out);

bool valid_utf8(std::string_view text);

// The text with every malformed sequence (each maximal ill-formed part) replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace qel::desktop
