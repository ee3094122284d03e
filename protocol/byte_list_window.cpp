#include "protocol/byte_list_window.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <array>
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

std::size_t read_byte_window_portable(const char* text, std::uint8_t* out, std::size_t& count) {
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

#define QEL_WINDOW_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,lzcnt")))

// The whole window in one register: every element's value is computed at its last digit from
// the digits one and two places before it, each check is a mask over the 64 places, and the
// values of the elements taken are packed together at once.
QEL_WINDOW_TARGET std::size_t read_byte_window_wide(const char* text, std::uint8_t* out,
                                                    std::size_t& count) {
  const __m512i bytes = _mm512_loadu_si512(text);
  const __m512i digits = _mm512_sub_epi8(bytes, _mm512_set1_epi8('0'));
  const std::uint64_t digit = _mm512_cmplt_epu8_mask(digits, _mm512_set1_epi8(10));
  const std::uint64_t comma = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(','));
  const std::uint64_t zero = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('0'));
  const std::uint64_t other = ~(digit | comma);

  // Places one and two before each place (the first places get nothing).
  alignas(64) static constexpr auto kBefore = [] {
    std::array<std::array<std::uint8_t, 64>, 2> table{};
    for (unsigned i = 0; i < 64; ++i) {
      table[0][i] = static_cast<std::uint8_t>((i + 63) % 64);
      table[1][i] = static_cast<std::uint8_t>((i + 62) % 64);
    }
    return table;
  }();
  const std::uint64_t tens_digit = digit << 1;
  const std::uint64_t hundreds_digit = tens_digit & (digit << 2);
  const __m512i tens = _mm512_maskz_permutexvar_epi8(
      tens_digit, _mm512_load_si512(kBefore[0].data()), digits);
  const __m512i hundreds = _mm512_maskz_permutexvar_epi8(
      hundreds_digit, _mm512_load_si512(kBefore[1].data()), digits);
  // Digit values are below 16, so a byte shuffle multiplies them by 10 and by 100 (mod 256).
  alignas(64) static constexpr auto kTimes = [] {
    std::array<std::array<std::uint8_t, 64>, 2> table{};
    for (unsigned i = 0; i < 64; ++i) {
      table[0][i] = static_cast<std::uint8_t>(i % 16 < 10 ? i % 16 * 10 : 0);
      table[1][i] = static_cast<std::uint8_t>(i % 16 < 10 ? i % 16 * 100 % 256 : 0);
    }
    return table;
  }();
  const __m512i times10 = _mm512_load_si512(kTimes[0].data());
  const __m512i times100 = _mm512_load_si512(kTimes[1].data());
  const __m512i below_hundred = _mm512_add_epi8(_mm512_shuffle_epi8(times10, tens), digits);
  const __m512i value = _mm512_add_epi8(below_hundred, _mm512_shuffle_epi8(times100, hundreds));

  // An element's last digit is followed by a comma; its first follows a comma or the start.
  const std::uint64_t last = digit & (comma >> 1);
  const std::uint64_t first = digit & ((comma << 1) | 1);
  const std::uint64_t over_255 =
      _mm512_mask_cmpgt_epu8_mask(last, hundreds, _mm512_set1_epi8(2)) |
      (_mm512_mask_cmpeq_epi8_mask(last, hundreds, _mm512_set1_epi8(2)) &
       _mm512_mask_cmpgt_epu8_mask(last, below_hundred, _mm512_set1_epi8(55)));
  const std::uint64_t bad = over_255 | (first & zero & (digit >> 1)) |  // a leading zero
                            (hundreds_digit & (digit << 3) & digit) |   // four digits or more
                            (comma & ((comma << 1) | 1)) |              // an empty element
                            other;
  // Commas before the first fault end the elements taken.
  const std::uint64_t taken = bad == 0 ? comma : comma & ((std::uint64_t{1} << std::countr_zero(bad)) - 1);
  count = static_cast<std::size_t>(std::popcount(taken));
  if (count == 0) return 0;
  const __m512i packed = _mm512_maskz_compress_epi8(taken >> 1, value);
  _mm512_mask_storeu_epi8(out, (std::uint64_t{1} << count) - 1, packed);
  return static_cast<std::size_t>(64 - std::countl_zero(taken));
}

bool wide_windows_available() {
  static const bool available = __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vbmi") &&
                                __builtin_cpu_supports("avx512vbmi2");
  return available;
}

std::size_t read_byte_window(const char* text, std::uint8_t* out, std::size_t& count) {
  return wide_windows_available() ? read_byte_window_wide(text, out, count)
                                  : read_byte_window_portable(text, out, count);
}

}  // namespace qel::protocol::json
