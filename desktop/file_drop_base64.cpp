/*
 * Encodes and decodes padded base64 with tables built at compile time. append_base64 does the
 * encoding, three bytes to four characters, and encode_base64 wraps it for a fresh string.
 * decode_base64 accepts only the canonical form and otherwise returns nullopt.
 */
#include "desktop/file_drop_base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace qel::desktop {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decoding_table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks characters outside the alphabet. '=' is one of them, which is how misplaced padding
  // gets rejected.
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

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The resize may move
  // the buffer, so `bytes` must not point into `out`.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E: the halves 0x4D6 and 0x16E look up "TW" and "Fu".
    const std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(p, PAIRS[group >> 12].data(), 2);
    std::memcpy(p + 2, PAIRS[group & 0xFFF].data(), 2);
    p += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero: "M" becomes 0x4D0000 and gives "TQ==".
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
  // Empty text passes and decodes to an empty string, not nullopt.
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
    // Aligns a short group to 24 bits: "TQ==" gives 0x4D0000 and passes, while "TR==" gives
    // 0x4D1000 and is refused for its leftover bits.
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
