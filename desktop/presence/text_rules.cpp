/*
 * Filters text in two ways, without shared state: one function repairs and shortens free text, the
 * other accepts or rejects a value as it stands.
 */
#include "desktop/presence/text_rules.h"

#include "desktop/text/utf8.h"

namespace qel::desktop::presence {

std::string plain(std::string_view text, std::size_t max_characters) {
  const std::string valid = valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::string kept;
  std::size_t characters = 0;
  std::size_t at = 0;
  while (at < valid.size() && characters < max_characters) {
    const std::size_t start = at;
    char32_t scalar = 0;
    if (!next_scalar(valid, at, scalar)) break;  // cannot happen after the repair
    // A skipped control character does not count towards the limit: "a\nbc" with a limit of 2
    // gives "ab".
    if (scalar <= 0x1f || (scalar >= 0x7f && scalar <= 0x9f)) continue;
    kept.append(valid, start, at - start);
    ++characters;
  }
  return kept;
}

bool token(std::string_view value, std::size_t max_bytes) {
  if (value.empty() || value.size() > max_bytes) return false;
  for (char c : value) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '.' || c == ':' || c == '-';
    if (!fits) return false;
  }
  return true;
}

}  // namespace qel::desktop::presence
