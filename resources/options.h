#pragma once
// The monitor's command line, scanned as a plain list: `--help` anywhere, and the argument
// after the first occurrence of `--samples`, `--interval` or `--history-group`. There is no
// "=" form and no short form; other arguments are ignored.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::resources {

// Three lines, 201 bytes.
extern const std::string_view kUsage;

struct Options {
  bool help = false;
  std::uint64_t samples = 0;  // 0: no limit
  std::chrono::seconds interval{5};
  std::optional<std::string> history_group;
};

// `args` holds the program name first. A value that is not an unsigned decimal number
// (optionally after "+") leaves the default; the interval is clamped to 2 to 60 s.
Options parse_options(const std::vector<std::string>& args);

}  // namespace qel::resources
