/*
 * Appends numbers, strings and byte lists as JSON text to the string a Writer refers to, after
 * whatever it already holds. Strings are copied in runs that stop only where a byte needs an
 * escape or a UTF-8 check. Byte lists are copied from a table built at compile time, so their loop
 * converts no digits.
 */
#include "protocol/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>

#include "protocol/utf8.h"

namespace qel::protocol::json {
namespace {

// "0," to "255,", each padded to four bytes, with its length: a byte list is written by
// copying one entry per byte.
struct ByteText {
  std::array<char, 4> text;
  std::uint8_t size;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    ByteText& entry = table[value];
    entry.text = {',', ',', ',', ','};
    std::uint8_t n = 0;
    if (value >= 100) entry.text[n++] = static_cast<char>('0' + value / 100);
    if (value >= 10) entry.text[n++] = static_cast<char>('0' + value / 10 % 10);
    entry.text[n++] = static_cast<char>('0' + value % 10);
    // The size counts one comma of the padding: 7 is stored as "7,,," with size 2, 255 as "255,"
    // with size 4.
    entry.size = static_cast<std::uint8_t>(n + 1);
  }
  return table;
}

constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

bool needs_care(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

}  // namespace

void Writer::number(std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has twenty digits, so to_chars cannot run out
  // of room.
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void Writer::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && !needs_care(*p)) ++p;
    out_.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t n = utf8::sequence_length(p, end);
      if (n == 0) {
        out_.append("\xEF\xBF\xBD");  // U+FFFD
        // Passing just one byte keeps a valid character that follows the bad byte.
        ++p;
      } else {
        out_.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(escape, sizeof escape);
      }
    }
  }
  out_.push_back('"');
}

void Writer::bytes(const std::vector<std::uint8_t>& data) {
  const std::size_t start = out_.size();
  // '[' + at most four bytes per element + ']', and slack for the last padded copy.
  out_.resize(start + 2 + data.size() * 4);
  char* p = out_.data() + start;
  *p++ = '[';
  for (const std::uint8_t byte : data) {
    const ByteText& entry = kByteTexts[byte];
    std::memcpy(p, entry.text.data(), 4);
    // The step is the entry's own size, so the next copy overwrites the padding. For 7 and 255 the
    // text grows from "[7,,," to "[7,255,", and the last comma then gives way to the bracket.
    p += entry.size;
  }
  if (!data.empty()) --p;  // the comma after the last element
  *p++ = ']';
  out_.resize(static_cast<std::size_t>(p - out_.data()));
}

}  // namespace qel::protocol::json
