#pragma once
// A strict reader for the absolute http URLs the application meets: the service's address
// line, the pinned workspace, the pages its web views want to load. It parses what a URL
// parser of the platform would accept for these and refuses the rest (spaces, control
// characters, non-ASCII bytes, a malformed port).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::app {

struct Url {
  std::string scheme;  // lower-cased
  std::optional<std::string> user_info;
  std::string host;  // as written, without brackets for an IPv6 literal
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;     // without "?", present even when empty
  std::optional<std::string> fragment;  // without "#", present even when empty
};

std::optional<Url> parse_url(std::string_view text);

}  // namespace qel::app
