/*
 * Finds the computer's name and cleans it. computer_name reads the system's sources and returns
 * the name uncleaned, so it has to pass through sanitised_host_name before it is used as an
 * argument.
 */
#include "app/logic/host_name.h"

#include <unistd.h>
#include <utf8proc.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace qel::app {

std::string sanitised_host_name(std::string_view raw) {
  std::string kept;
  std::size_t scalars = 0;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(raw.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(raw.size());
  // Counts kept scalars, so removed characters do not use up the 40.
  while (left > 0 && scalars < 40) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(p, left, &code);
    // A malformed sequence met here discards what was kept so far, rather than giving a partial
    // name.
    if (length <= 0) return std::string(FALLBACK_HOST_NAME);
    const auto category = utf8proc_category(code);
    if (category != UTF8PROC_CATEGORY_CC && category != UTF8PROC_CATEGORY_CF) {
      kept.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
      ++scalars;
    }
    p += length;
    left -= length;
  }
  return kept.empty() ? std::string(FALLBACK_HOST_NAME) : kept;
}

std::string pretty_host_name(std::string_view machine_info) {
  std::istringstream lines{std::string(machine_info)};
  std::string line;
  while (std::getline(lines, line)) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    // Matches at the start of the line only. The first matching line decides, even when its value
    // is empty.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // The length test keeps a lone quote from serving as both opening and closing quote.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      const char quote = value.front();
      value = value.substr(1, value.size() - 2);
      // Backslash escapes apply in double quotes alone: "Lab \"A\"" gives Lab "A", while
      // single-quoted text is taken literally.
      if (quote == '"') {
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          unescaped.push_back(value[i]);
        }
        value = unescaped;
      }
    }
    return value;
  }
  return "";
}

std::string computer_name() {
  std::ifstream file("/etc/machine-info");
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    std::string pretty = pretty_host_name(text.str());
    if (!pretty.empty()) return pretty;
  }
  // The zeroed buffer and the size one short of it keep the name null-terminated even if
  // gethostname truncates it.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) == 0) return name;
  return "";
}

}  // namespace qel::app
