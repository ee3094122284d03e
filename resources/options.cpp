/*
 * Turns the argument list into an Options value. value_of finds the text after an option,
 * unsigned_value makes a number of it or nothing, and parse_options falls back to the default
 * where either step yields nothing.
 */
#include "resources/options.h"

#include <algorithm>

#include "resources/files.h"

namespace qel::resources {

const std::string_view kUsage =
    "resource-collector [--samples N] [--interval SECONDS] [--history-group ID]\n"
    "Read-only JSONL telemetry; 5-second default. No process controls.\n"
    "QEL_RESOURCE_DATA_DIR overrides the local SQLite directory.\n";

namespace {

const std::string* value_of(const std::vector<std::string>& args, std::string_view option) {
  auto found = std::find(args.begin(), args.end(), option);
  // An option that ends the list has no value and counts as absent.
  if (found == args.end() || found + 1 == args.end()) return nullptr;
  return &*(found + 1);
}

std::optional<std::uint64_t> unsigned_value(const std::string* text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // The digit check turns away a second sign, so "++5" and "-5" both give nothing.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  return parse_number<std::uint64_t>(digits);
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
  Options options;
  options.help = std::find(args.begin(), args.end(), "--help") != args.end();
  options.samples = unsigned_value(value_of(args, "--samples")).value_or(0);
  auto interval = unsigned_value(value_of(args, "--interval")).value_or(5);
  // Clamping happens while the number is still unsigned 64-bit, so a huge value becomes 60 before
  // it reaches the signed seconds count.
  options.interval = std::chrono::seconds(std::clamp<std::uint64_t>(interval, 2, 60));
  if (const auto* group = value_of(args, "--history-group")) options.history_group = *group;
  return options;
}

}  // namespace qel::resources
