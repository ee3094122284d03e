/*
 * Decodes UTF-8 one scalar at a time, and builds both a validity check and a lossy repair on that
 * decoder. The two loops share a byte position with next_scalar, which moves it only on success.
 * After a failure lossy_utf8 therefore still stands on the bad lead byte and works out for itself
 * how far to skip.
 */
#include "desktop/text/utf8.h"

namespace qel::desktop {

bool next_scalar(std::string_view text, std::size_t& at, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  int length = lead < 0x80           ? 1
               : (lead >> 5) == 0x6  ? 2
               : (lead >> 4) == 0xE  ? 3
               : (lead >> 3) == 0x1E ? 4
                                     : 0;
  if (length == 0 || at + length > text.size()) return false;
  // Keeps the payload bits of the lead: for length 3 the mask is 0x7F >> 3 = 0x0F, so 0xE2 gives
  // 2.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  // Indexed by length, the least value that needs so many bytes: C0 80 decodes to 0, below 0x80,
  // and is refused as overlong.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return false;
  }
  at += length;
  out = value;
  return true;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      ++at;
      continue;
    }
    char32_t ignored = 0;
    if (!next_scalar(text, at, ignored)) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    char32_t ignored = 0;
    if (next_scalar(text, at, ignored)) {
      out.append(text.substr(start, at - start));
      continue;
    }
    // Skip the lead and every following byte that could still have continued its sequence.
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    unsigned low = 0x80, high = 0xBF;
    int continuations = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuations = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuations = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // The lead is consumed whatever it is, so the loop moves on even from a stray continuation
    // byte. E2 82 41 gives one U+FFFD and then "A"; ED A0 80 gives three, as A0 lies above the
    // 0x9F allowed after ED.
    ++at;
    for (int i = 0; i < continuations && at < text.size(); ++i) {
      const unsigned char next = static_cast<unsigned char>(text[at]);
      if (next < low || next > high) break;
      ++at;
      low = 0x80;
      high = 0xBF;
    }
    out.append("\xEF\xBF\xBD");
  }
  return out;
}

}  // namespace qel::desktop
