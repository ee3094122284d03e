#include "app/logic/browser_allowed.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "app/logic/url.h"

namespace qel::app {
namespace {

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An empty label (from "a..b") counts as numeric: it names nothing a person could visit.
bool numeric_label(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) return true;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

bool browser_allowed(std::string_view text) {
  const auto url = parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->user_info) return false;
  std::string host = url->host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!host.empty() && host.front() == '.') host.erase(host.begin());
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.find('.') == std::string::npos || host.find_first_of(":[") != std::string::npos) return false;
  // A URL parser decodes percent escapes in a host before it reads the address, so
  // "127.0.0%2E1" is 127.0.0.1; no public name needs them.
  if (host.find('%') != std::string::npos) return false;
  if (ends_with(host, ".local") || ends_with(host, ".localhost") || ends_with(host, ".internal"))
    return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    const std::string_view label = std::string_view(host).substr(start, dot - start);
    if (!numeric_label(label)) return true;
    if (dot == std::string::npos) return false;
    start = dot + 1;
  }
}

}  // namespace qel::app
