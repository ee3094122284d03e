#include "protocol/byte_list_window.h"

#include <emmintrin.h>

#include <bit>
#include <cstring>

namespace qel::protocol::json {
namespace {

struct WindowMasks {
  std::uint64_t commas = 0;
  std::uint64_t other = 0;  // neither a digit nor a comma
};

WindowMasks classify(const char* text) {
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i below_zero = _mm_set1_epi8('0' - 1);
  const __m128i above_nine = _mm_set1_epi8('9' + 1);
  WindowMasks masks;
  std::uint64_t plain = 0;
  for (std::size_t offset = 0; offset < kByteWindow; offset += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + offset));
    const __m128i is_comma = _mm_cmpeq_epi8(bytes, comma);
    // Signed comparisons: bytes from 0x80 up are negative, so never digits.
    const __m128i is_digit =
        _mm_and_si128(_mm_cmpgt_epi8(bytes, below_zero), _mm_cmplt_epi8(bytes, above_nine));
    masks.commas |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(is_comma))}
                    << offset;
    plain |= std::uint64_t{static_cast<std::uint16_t>(
                 _mm_movemask_epi8(_mm_or_si128(is_comma, is_digit)))}
             << offset;
  }
  masks.other = ~plain;
  return masks;
}

}  // namespace

std::size_t read_byte_window(const char* text, std::uint8_t* out, std::size_t& count) {
  const WindowMasks masks = classify(text);
  // Only commas before the first byte that is neither digit nor comma end plain elements.
  const int limit = masks.other == 0 ? 64 : std::countr_zero(masks.other);
  std::uint64_t commas = limit == 64 ? masks.commas : masks.commas & ((std::uint64_t{1} << limit) - 1);
  std::size_t start = 0;
  count = 0;
  while (commas != 0) {
    const std::size_t comma = static_cast<std::size_t>(std::countr_zero(commas));
    commas &= commas - 1;
    const std::size_t digits = comma - start;  // every byte in between is a digit
    if (digits == 0 || digits > 3) break;
    std::uint32_t word;
    std::memcpy(&word, text + start, sizeof word);
    // Digit values in the low `digits` bytes (the first digit lowest); a borrow from the
    // bytes past them only reaches higher bytes, which the shift below drops.
    word -= 0x30303030u;
    if (digits > 1 && (word & 0xFF) == 0) break;  // a leading zero
    // Right-aligned in three bytes: hundreds, tens, ones, with zeros for missing places.
    word = (word << (8 * (3 - digits))) & 0xFFFFFFu;
    const std::uint32_t value = (word & 0xFF) * 100 + ((word >> 8) & 0xFF) * 10 + (word >> 16);
    if (value > 255) break;
    out[count++] = static_cast<std::uint8_t>(value);
    start = comma + 1;
  }
  return start;
}

}  // namespace qel::protocol::json
