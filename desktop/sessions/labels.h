#pragma once
// Session labels: the user's display names of sessions, one small private JSON file per
// session in `<state_dir>/session-labels/`, keyed by the hosting device and the session id.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/result.h"

namespace qel::desktop::session_summary {

struct Label {
  std::string device;
  std::string id;
  std::string name;

  // Device and id of 1 to 64 of [A-Za-z0-9_-]; an "external-" device takes "s_" and 32 hex
  // digits as id, any other device exactly 32 hex digits; the name at most 160 bytes, free of
  // control characters and not blank.
  bool valid() const;

  // Validates ("invalid session label", nothing written), trims the name and replaces
  // `<device>-<id>.json` whole through a private temporary file. A failure leaves the earlier
  // label file as it was.
  Status save(const std::filesystem::path& state_dir) const;
};

// An object with exactly the string members "device", "id" and "name" (none repeated), or an
// array of exactly three strings in that order. The rule of `valid` is not applied.
Result<Label> read_label(std::string_view text);

// {"<device>/<id>": name, ...} of every valid label among the first 6,400 readable entries of
// the folder; {} when it is missing or cannot be listed. Fails only when the folder or a label
// could not be read for want of descriptors or memory: the map would leave out names that are
// there.
Result<nlohmann::json> labels(const std::filesystem::path& state_dir);

// Unicode White_Space trimmed from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace qel::desktop::session_summary
