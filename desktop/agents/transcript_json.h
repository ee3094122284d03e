#pragma once
// Parsing one transcript line. Nesting is limited to 128 levels, as the transcript's own
// JSON readers do: a deeper line does not parse, and so never reaches the recursive writer.

#include <nlohmann/json.hpp>
#include <string_view>

namespace qel::desktop::agent_log {

inline constexpr std::size_t LINE_NESTING_LIMIT = 128;

// The parsed line, or a discarded value when it is not one JSON document.
nlohmann::json parse_line(std::string_view line);

// The member `key` of an object, or nullptr (also when `object` is no object).
const nlohmann::json* member(const nlohmann::json& object, const char* key);

// The member is exactly the JSON value true.
bool is_true(const nlohmann::json& object, const char* key);

}  // namespace qel::desktop::agent_log
