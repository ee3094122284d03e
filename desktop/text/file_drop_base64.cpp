#include "desktop/text/file_drop_base64.h"

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace qel::desktop {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decoding_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& value : table) value = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = std::int8_t(i);
  return table;
}

constexpr auto DECODE = decoding_table();

// Two output characters for every 12 bits: half the table look-ups of one per 6 bits (a
// frames reply encodes megabytes).
constexpr std::array<std::array<char, 2>, 4096> pair_table() {
  std::array<std::array<char, 2>, 4096> table{};
  for (int i = 0; i < 4096; ++i) table[i] = {ALPHABET[i >> 6], ALPHABET[i & 63]};
  return table;
}

constexpr auto PAIRS = pair_table();

#define QEL_BASE64_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// 48 bytes into 64 characters per step: each 3-byte group is spread over a 32-bit lane, a
// multishift picks its four 6-bit values, and a permute looks them up in the alphabet. Reads 64
// bytes per step; returns the bytes encoded (a multiple of 48).
QEL_BASE64_TARGET std::size_t encode_wide(const unsigned char* in, std::size_t size, char* out) {
  const __m512i spread = _mm512_setr_epi32(
      0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10, 0x13141213,
      0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122, 0x25262425, 0x28292728,
      0x2b2c2a2b, 0x2e2f2d2e);
  const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040aLL);
  const __m512i alphabet = _mm512_loadu_si512(ALPHABET);
  // Masked forms with every lane set: GCC 12's plain forms warn about their undefined source.
  constexpr __mmask64 all = ~__mmask64{0};
  std::size_t done = 0;
  for (; size - done >= 64; done += 48, out += 64) {
    const __m512i groups = _mm512_maskz_permutexvar_epi8(all, spread, _mm512_loadu_si512(in + done));
    const __m512i values = _mm512_maskz_multishift_epi64_epi8(all, shifts, groups);
    _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi8(all, values, alphabet));
  }
  return done;
}

bool wide_encoding_available() {
  static const bool available = __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vbmi");
  return available;
}

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  if (bytes.size() >= 64 && wide_encoding_available()) {
    i = encode_wide(in, bytes.size(), p);
    p += i / 3 * 4;
  }
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(p, PAIRS[group >> 12].data(), 2);
    std::memcpy(p + 2, PAIRS[group & 0xFFF].data(), 2);
    p += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{in[i]} << 16;
    if (rest == 2) group |= std::uint32_t{in[i + 1]} << 8;
    p[0] = ALPHABET[group >> 18];
    p[1] = ALPHABET[(group >> 12) & 63];
    p[2] = rest == 2 ? ALPHABET[(group >> 6) & 63] : '=';
    p[3] = '=';
  }
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      std::int8_t value = DECODE[static_cast<unsigned char>(text[i + k])];
      if (value < 0) return std::nullopt;
      group = group << 6 | std::uint32_t(value);
    }
    group <<= 6 * padding;
    // Canonical form: the bits below the last whole byte must be zero.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
      return std::nullopt;
    }
    out.push_back(char(group >> 16));
    if (padding < 2) out.push_back(char((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(char(group & 0xFF));
  }
  return out;
}

}  // namespace qel::desktop
