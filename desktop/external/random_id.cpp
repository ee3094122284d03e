/*
 * Draws ids from OpenSSL's random generator and converts bytes to hexadecimal text and back.
 * random_id passes its bytes through hex; unhex reverses hex and relies on digit_value to reject
 * other characters.
 */
#include "desktop/external/random_id.h"

#include <openssl/rand.h>

namespace qel::desktop::external {
namespace {

constexpr char DIGITS[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> random_id() {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return std::nullopt;
  return hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}

std::string hex(std::string_view bytes) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // char may be signed, and a negative value would index DIGITS out of range; byte 175 splits
    // into 10 and 15, giving "af".
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = DIGITS[byte >> 4];
    out[2 * i + 1] = DIGITS[byte & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string out(digits.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit_value(digits[2 * i]), low = digit_value(digits[2 * i + 1]);
    // One bad digit discards the whole result; "fF" passes as 15 * 16 + 15 = 255.
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<char>(high * 16 + low);
  }
  return out;
}

}  // namespace qel::desktop::external
