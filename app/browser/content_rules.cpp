#include "app/browser/content_rules.h"

#include <array>

namespace qel::app::browser {
namespace {

// The host patterns, as they stand inside the JSON text (regular-expression backslashes doubled
// by JSON escaping). Each is wrapped in the shared prefix (scheme, optional user information)
// and suffix (optional trailing period, then the "/" or ":" that ends the host).
constexpr std::array<std::string_view, 18> HOST_PATTERNS = {
    "localhost",
    ".*\\\\.localhost",
    ".*\\\\.local",
    ".*\\\\.internal",
    "[0-9.]+",
    "0x[0-9a-f.]+",
    "127\\\\.[0-9.]+",
    "10\\\\.[0-9.]+",
    "172\\\\.1[6-9]\\\\.[0-9.]+",
    "172\\\\.2[0-9]\\\\.[0-9.]+",
    "172\\\\.3[01]\\\\.[0-9.]+",
    "192\\\\.168\\\\.[0-9.]+",
    "169\\\\.254\\\\.[0-9.]+",
    "100\\\\.6[4-9]\\\\.[0-9.]+",
    "100\\\\.[7-9][0-9]\\\\.[0-9.]+",
    "100\\\\.1[01][0-9]\\\\.[0-9.]+",
    "100\\\\.12[0-7]\\\\.[0-9.]+",
    "\\\\[.*\\\\]",
};

std::string build() {
  std::string text = "[";
  for (std::size_t i = 0; i < HOST_PATTERNS.size(); ++i) {
    if (i) text += ',';
    text += R"({"trigger":{"url-filter":"^[a-z]+://([^/@]*@)?)";
    text += HOST_PATTERNS[i];
    text += R"(\\.?[/:]","url-filter-is-case-sensitive":false},"action":{"type":"block"}})";
  }
  text += ']';
  return text;
}

}  // namespace

const std::string& resource_rules() {
  static const std::string rules = build();
  return rules;
}

}  // namespace qel::app::browser
