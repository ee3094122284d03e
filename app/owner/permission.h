#pragma once
// The manual permission form: its numbers, the approval it sends, the helper's preview the
// owner approves, and the private export of the signed grant.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace qel::app::owner {

inline constexpr std::string_view TEXT_NUMBERS =
    "Enter positive whole numbers for lifetime and command count.";
inline constexpr std::string_view TEXT_PREVIEW_INVALID =
    "Invalid approval preview. Nothing approved.";
inline constexpr std::string_view TEXT_APPROVAL_CANCELLED = "Cancelled. No permission issued.";
inline constexpr std::string_view TEXT_EXPORT_CANCELLED =
    "Permission issued; export cancelled. It remains revocable.";
inline constexpr std::string_view TEXT_EXPORT_FAILED =
    "Permission issued, but export failed. Check status before approving again.";
inline constexpr std::string_view TEXT_EXPORTED = "Permission approved and exported.";

// An optional "+" or "-" and digits only, within 64 bits, greater than zero.
std::optional<std::int64_t> positive_integer(std::string_view text);

struct Preview {
  std::string approval_id, origin, subject, run, verb;
  std::int64_t lifetime_s = 0, uses = 0;
};

// `approval_id` and the approval's texts and integers as the helper prepared them.
std::optional<Preview> read_preview(const nlohmann::json& result);

// The approval alert's informative text, from the helper's values.
std::string preview_text(const Preview& preview);

// Writes the grant beside `chosen` as a 0600 temporary, flushes it and renames it over
// `chosen` (a file or a symbolic link there is replaced, not followed).
Result<void> export_grant(const std::filesystem::path& chosen, std::string_view bytes);

}  // namespace qel::app::owner
