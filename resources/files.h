#pragma once
// Small readers shared by the /proc reader and discovery.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace qel::resources {

// Reads the whole file into `out`: 0, or the errno of the failure.
int read_whole(const std::string& path, std::string& out);

// The whole text as a number in `base`, or none.
template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace qel::resources
