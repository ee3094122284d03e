#pragma once
// A validating scanner of one JSON text that builds no document. It accepts exactly the texts
// the JSON library's parser accepts (a leading byte-order mark, numbers that stay finite, every
// escape checked, surrogates paired, a NUL byte after the value taken for the end) and no
// deeper nesting than the limit, and tells a visitor about each value as it passes. Strings are
// handed over undecoded: most of a transcript line is text nobody shows, so only the strings a
// reader keeps are ever decoded.
//
// The text must be valid UTF-8 (callers check whole lines first); bytes above 0x7F are then
// only seen inside strings.
//
// Visitor:
//   void open(bool object);                       // '{' or '['
//   void close(std::size_t end);                  // '}' or ']'; end = offset just after it
//   void key(const JsonText& name);
//   void value(JsonKind kind, std::size_t begin, std::size_t end, const JsonText* text);
//                                                  // a scalar at [begin, end); text for strings

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qel::desktop::agent_log {

// The characters of a string between its quotes, as written.
struct JsonText {
  std::string_view raw;
  bool escaped = false;  // holds a backslash: decode before use
};

enum class JsonKind { null, boolean_false, boolean_true, number, string };

// The UTF-8 text of a scanned string.
std::string decode(const JsonText& text);

// The scanned string is exactly `plain`.
bool equals(const JsonText& text, std::string_view plain);

// A number token that is an unsigned integer in the library's sense: no sign, fraction or
// exponent, and within 64 bits.
bool unsigned_integer(std::string_view token);

namespace json_scan_detail {

// 1 for the bytes that end a run of plain string characters: '"', '\\' and controls.
inline constexpr auto STRING_STOPS = [] {
  struct Table {
    bool stop[256] = {};
  } table;
  for (int c = 0; c < 0x20; ++c) table.stop[c] = true;
  table.stop[static_cast<unsigned char>('"')] = true;
  table.stop[static_cast<unsigned char>('\\')] = true;
  return table;
}();

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `at`; -1 when they are not.
inline int hex4(std::string_view text, std::size_t at) {
  if (text.size() - at < 4) return -1;
  int value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    int digit = hex_value(text[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The string whose opening quote is at at - 1; `at` ends just past the closing quote.
inline bool scan_string(std::string_view text, std::size_t& at, JsonText& out) {
  const std::size_t begin = at;
  bool escaped = false;
  const std::size_t size = text.size();
  for (;;) {
    while (at < size && !STRING_STOPS.stop[static_cast<unsigned char>(text[at])]) ++at;
    if (at >= size) return false;
    const char c = text[at];
    if (c == '"') break;
    if (c != '\\') return false;  // a control character
    escaped = true;
    if (++at >= size) return false;
    switch (text[at]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++at;
        break;
      case 'u': {
        const int unit = hex4(text, at + 1);
        if (unit < 0) return false;
        at += 5;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (size - at < 2 || text[at] != '\\' || text[at + 1] != 'u') return false;
          const int low = hex4(text, at + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          at += 6;
        }
        break;
      }
      default:
        return false;
    }
  }
  out.raw = text.substr(begin, at - begin);
  out.escaped = escaped;
  ++at;
  return true;
}

// A number as the library reads it; a fraction, an exponent or a long integer must convert
// to a finite double, as the library refuses an overflowing number.
inline bool scan_number(std::string_view text, std::size_t& at) {
  const std::size_t begin = at, size = text.size();
  bool plain_integer = true;
  if (text[at] == '-') ++at;
  if (at >= size || !is_digit(text[at])) return false;
  if (text[at] == '0') {
    ++at;
  } else {
    while (at < size && is_digit(text[at])) ++at;
  }
  if (at < size && text[at] == '.') {
    plain_integer = false;
    ++at;
    if (at >= size || !is_digit(text[at])) return false;
    while (at < size && is_digit(text[at])) ++at;
  }
  if (at < size && (text[at] == 'e' || text[at] == 'E')) {
    plain_integer = false;
    ++at;
    if (at < size && (text[at] == '+' || text[at] == '-')) ++at;
    if (at >= size || !is_digit(text[at])) return false;
    while (at < size && is_digit(text[at])) ++at;
  }
  if (plain_integer && at - begin <= 18) return true;
  const std::string token(text.substr(begin, at - begin));
  return std::isfinite(std::strtod(token.c_str(), nullptr));
}

inline bool scan_literal(std::string_view text, std::size_t& at, std::string_view word) {
  if (text.substr(at, word.size()) != word) return false;
  at += word.size();
  return true;
}

}  // namespace json_scan_detail

// Scans `text` as one JSON value; false when the library would not parse it or it nests
// deeper than `depth_limit` containers.
template <class Visitor>
bool scan_json(std::string_view text, Visitor& visitor, std::size_t depth_limit) {
  using namespace json_scan_detail;
  constexpr std::size_t MAX_DEPTH = 256;
  if (depth_limit > MAX_DEPTH) depth_limit = MAX_DEPTH;
  bool objects[MAX_DEPTH];  // the open containers: true for an object
  std::size_t depth = 0;
  std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const std::size_t size = text.size();
  auto skip_space = [&] {
    while (at < size && is_space(text[at])) ++at;
  };
  // Reads `"name":` of an object member.
  auto member_key = [&] {
    skip_space();
    if (at >= size || text[at] != '"') return false;
    ++at;
    JsonText name;
    if (!scan_string(text, at, name)) return false;
    skip_space();
    if (at >= size || text[at] != ':') return false;
    ++at;
    visitor.key(name);
    return true;
  };
  for (;;) {
    // A value.
    skip_space();
    if (at >= size) return false;
    const std::size_t begin = at;
    switch (text[at]) {
      case '{':
      case '[': {
        const bool object = text[at] == '{';
        if (depth == depth_limit) return false;
        objects[depth++] = object;
        visitor.open(object);
        ++at;
        skip_space();
        if (at < size && text[at] == (object ? '}' : ']')) {
          ++at;
          --depth;
          visitor.close(at);
          break;
        }
        if (object && !member_key()) return false;
        continue;
      }
      case '"': {
        ++at;
        JsonText string;
        if (!scan_string(text, at, string)) return false;
        visitor.value(JsonKind::string, begin, at, &string);
        break;
      }
      case 't':
        if (!scan_literal(text, at, "true")) return false;
        visitor.value(JsonKind::boolean_true, begin, at, nullptr);
        break;
      case 'f':
        if (!scan_literal(text, at, "false")) return false;
        visitor.value(JsonKind::boolean_false, begin, at, nullptr);
        break;
      case 'n':
        if (!scan_literal(text, at, "null")) return false;
        visitor.value(JsonKind::null, begin, at, nullptr);
        break;
      default:
        if (!scan_number(text, at)) return false;
        visitor.value(JsonKind::number, begin, at, nullptr);
        break;
    }
    // After a value: the next member or item, or the ends of containers.
    for (;;) {
      skip_space();
      // The library takes a NUL byte after the value for the end of its input.
      if (depth == 0) return at == size || text[at] == '\0';
      if (at >= size) return false;
      const bool object = objects[depth - 1];
      if (text[at] == ',') {
        ++at;
        if (object && !member_key()) return false;
        break;
      }
      if (text[at] != (object ? '}' : ']')) return false;
      ++at;
      --depth;
      visitor.close(at);
    }
  }
}

}  // namespace qel::desktop::agent_log
