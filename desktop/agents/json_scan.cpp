/*
 * Decodes, compares and classifies tokens that the scanner has already validated. Decoding relies
 * on that: it reads past backslashes and hex digits without checking them again.
 */
#include "desktop/agents/json_scan.h"

#include <cerrno>

#include "protocol/utf8.h"

namespace qel::desktop::agent_log {

std::string decode(const JsonText& text) {
  if (!text.escaped) return std::string(text.raw);
  using json_scan_detail::hex4;
  std::string out;
  // The raw length is enough, as no escape decodes to more bytes than it takes up.
  out.reserve(text.raw.size());
  const std::string_view raw = text.raw;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t slash = raw.find('\\', at);
    if (slash == std::string_view::npos) {
      out.append(raw.substr(at));
      break;
    }
    out.append(raw.substr(at, slash - at));
    at = slash + 2;  // the scanner checked every escape
    switch (raw[slash + 1]) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t unit = static_cast<char32_t>(hex4(raw, at));
        at += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const auto low = static_cast<char32_t>(hex4(raw, at + 2));
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          at += 6;
        }
        protocol::utf8::append(out, unit);
        break;
      }
      default: out.push_back(raw[slash + 1]); break;  // '"', '\\' or '/'
    }
  }
  return out;
}

bool equals(const JsonText& text, std::string_view plain) {
  if (!text.escaped) return text.raw == plain;
  return decode(text) == plain;
}

bool unsigned_integer(std::string_view token) {
  if (token.empty() || token.find_first_of("-.eE") != std::string_view::npos) return false;
  // Nineteen digits fit in 64 bits whatever they are; from twenty on, strtoull reports overflow
  // through errno, which is why it is cleared first.
  if (token.size() < 20) return true;
  const std::string copy(token);
  errno = 0;
  std::strtoull(copy.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace qel::desktop::agent_log
