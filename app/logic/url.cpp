/*
 * Splits an absolute URL into its parts and gives nothing as soon as a rule is broken. All bytes
 * are checked first; then the scheme comes off the front, the fragment and query off the back, and
 * the rest is cut at its first slash into authority and path. Nothing is percent-decoded, so
 * callers compare text as it was written.
 */
#include "app/logic/url.h"

#include <cctype>

namespace qel::app {
namespace {

bool allowed_character(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  for (unsigned char c : text)
    if (!allowed_character(c)) return std::nullopt;
  Url url;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    url.scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  // The fragment must go before the query, because a "?" after "#" belongs to the fragment:
  // "//h/#a?b" has the fragment "a?b" and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (fragment.find('#') != std::string_view::npos) return std::nullopt;
    url.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));

  // The last "@" ends the user info, so "a@b@h" gives the host "h".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.user_info = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port_text;
  bool has_port_separator = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port_separator = true;
      port_text = after.substr(1);
    }
  } else {
    const auto port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos) {
      has_port_separator = true;
      port_text = authority.substr(port_colon + 1);
      authority = authority.substr(0, port_colon);
    }
    // The port is already gone, so a colon left here means an IPv6 address without brackets, such
    // as "::1".
    if (authority.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    url.host = std::string(authority);
  }
  // An empty port, as in "h:", is accepted and counts as none. Five digits reach 99999 at most, so
  // the sum cannot overflow before the range check.
  if (has_port_separator && !port_text.empty()) {
    if (port_text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
  }
  return url;
}

}  // namespace qel::app
