#include "app/browser/destination.h"

#include <cctype>

#include "app/logic/browser_allowed.h"
#include "app/logic/url.h"
#include "desktop/text/utf8.h"

namespace qel::app::browser {
namespace {

constexpr std::size_t TEXT_LIMIT = 16384;

struct EngineInfo {
  std::string_view name, title, host, path;
};

constexpr EngineInfo ENGINES[] = {
    {"duckduckgo", "DuckDuckGo", "duckduckgo.com", "/"},
    {"google", "Google", "www.google.com", "/search"},
    {"bing", "Bing", "www.bing.com", "/search"},
    {"brave", "Brave Search", "search.brave.com", "/search"},
};

// The enum value is the table index, so ENGINES must keep the order in which SearchEngine declares
// its values.
const EngineInfo& info(SearchEngine engine) { return ENGINES[static_cast<int>(engine)]; }

// Unicode White_Space.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Trims white space at both ends; reports whether any is left inside.
std::string_view trim(std::string_view text, bool& inner_space) {
  // `first == text.size()` means that nothing but white space has been seen so far.
  std::size_t first = text.size(), last = 0, at = 0;
  std::size_t spaces_inside = 0;
  std::size_t spaces_seen_after_first = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    char32_t c = 0;
    // A byte that does not decode counts as one visible character, and stepping exactly one byte
    // past it keeps the loop moving.
    if (!desktop::next_scalar(text, at, c)) {
      at = start + 1;
      c = 0xfffd;
    }
    if (white_space(c)) {
      if (first != text.size()) ++spaces_seen_after_first;
      continue;
    }
    if (first == text.size()) first = start;
    // Spaces count only once a later visible character follows them, so trailing ones never do: "
    // a b " gives first 1, last 4, the text "a b" and one inner space.
    spaces_inside = spaces_seen_after_first;
    last = at;
  }
  inner_space = spaces_inside > 0;
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "^(javascript|data|file|mailto|chrome|about|blob):", ignoring letter case.
bool other_scheme(std::string_view text) {
  for (std::string_view scheme : {"javascript", "data", "file", "mailto", "chrome", "about", "blob"}) {
    if (text.size() <= scheme.size() || text[scheme.size()] != ':') continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(text[i])) == scheme[i];
    if (same) return true;
  }
  return false;
}

// "^[A-Za-z][A-Za-z0-9+.-]*:", letter case counting.
bool scheme_like(std::string_view text) {
  // A host with a port matches too: "localhost:3000" reads as a scheme here, which is why
  // `destination` also asks `host_and_port`.
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '.' && c != '-') return false;
  }
  return false;
}

// "^[^:]+:[0-9]+$": a host and a numeric port.
bool host_and_port(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == text.size()) return false;
  // The search above found the first colon, so a second one fails as a non-digit: "a:1:2" is
  // refused.
  for (char c : text.substr(colon + 1))
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::string_view engine_name(SearchEngine engine) { return info(engine).name; }
std::string_view engine_title(SearchEngine engine) { return info(engine).title; }

SearchEngine engine_from_name(const std::optional<std::string>& name) {
  if (name)
    for (auto engine : ALL_SEARCH_ENGINES)
      if (engine_name(engine) == *name) return engine;
  return SearchEngine::duckduckgo;
}

std::string search_url(SearchEngine engine, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string url = "https://" + std::string(info(engine).host) + std::string(info(engine).path) + "?q=";
  // Works byte by byte on unsigned values, so that `c >> 4` stays within 0 to 15; a space becomes
  // %20 and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += HEX[c >> 4];
      url += HEX[c & 15];
    }
  }
  return url;
}

std::optional<std::string> destination(std::string_view text, std::optional<SearchEngine> engine) {
  bool phrase = false;
  const std::string_view t = trim(text, phrase);
  if (t.empty() || t.size() > TEXT_LIMIT) return std::nullopt;
  const bool path_like = !t.empty() && (t.front() == '/' || t.front() == '~');
  const auto search = [&]() -> std::optional<std::string> {
    if (!engine) return std::nullopt;
    return search_url(*engine, t);
  };
  const std::string word(t);

  if (phrase) {
    // `other_scheme` looks only at the start: "about: blank" gives nothing, while "all about:
    // cats" is searched.
    if (contains(t, "://") || contains(t, "@") || path_like || other_scheme(t))
      return std::nullopt;
    return search();
  }

  std::string_view head = t;
  for (std::size_t start = 0; start <= t.size();) {
    const auto slash = t.find('/', start);
    const auto piece = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) {
      head = piece;
      break;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const bool scheme = scheme_like(t);
  const bool has_separator = contains(t, "://");
  // Only `head` is tested for address characters, so "a/b.c" is searched for its head "a", while
  // "example.com" goes on as an address.
  const bool searchable = !scheme && !path_like && !has_separator && head.find_first_of(".:@") == std::string_view::npos &&
                          head != "localhost";
  if (searchable) return search();

  if (path_like) return std::nullopt;
  const std::string candidate = has_separator ? word : "https://" + word;
  // "mailto:x" stops here, but "localhost:8080" passes as host and port and is left to
  // `browser_allowed`.
  if (scheme && !has_separator && !host_and_port(head)) return std::nullopt;
  if (!parse_url(candidate) || !browser_allowed(candidate)) return std::nullopt;
  return candidate;
}

}  // namespace qel::app::browser
