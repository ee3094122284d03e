/*
 * Works on single code points and their UTF-8 bytes: replacing ones that cannot be encoded,
 * testing for white space, encoding, and checking text. The encoder does not check its input, so a
 * doubtful value has to go through valid_code_point first; the checker uses that same function, so
 * both agree on what is encodable.
 */
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace qel::terminal {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Surrogates and values beyond U+10FFFF cannot be encoded as UTF-8; they read as U+FFFD.
constexpr char32_t valid_code_point(char32_t c) {
  return (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? kReplacementCharacter : c;
}

// Unicode's White_Space property.
constexpr bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  // Settles printable ASCII early, before the longer list of comparisons.
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Appends the UTF-8 form of a valid code point.
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 2);
  } else if (c < 0x10000) {
    // U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6. A surrogate would also land
    // here and produce bytes that is_valid_utf8 rejects.
    const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {
        static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 4);
  }
}

// True when text is well-formed UTF-8 of valid code points (no surrogates, no overlong forms).
inline bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80             ? 1
                               : (lead & 0xE0) == 0xC0 ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    // Length 0 means a stray continuation byte or a lead of F8 and above. The size test keeps the
    // loop below from reading past a cut-off sequence.
    if (length == 0 || at + length > text.size()) return false;
    // The shifted mask keeps the lead's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below 0x80, so it is refused as overlong.
    if (c < kSmallest[length] || valid_code_point(c) != c) return false;
    at += length;
  }
  return true;
}

}  // namespace qel::terminal
