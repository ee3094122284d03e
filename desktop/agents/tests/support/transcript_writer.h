#pragma once
// Transcript lines with the fields agents write, for tests: no agent program needed.

#include <nlohmann/json.hpp>
#include <string>

namespace qel::desktop::agent_log::testing {

inline constexpr const char* TIME = "2026-12-14T10:00:00.000Z";

// One line (newline included) of a typed user message.
std::string user_text(const std::string& text, const std::string& uuid = "u1");
// A user line whose content is an array of items.
std::string user_items(const nlohmann::json& items, const std::string& uuid = "u1");
// An assistant line whose content is an array of items.
std::string assistant_items(const nlohmann::json& items, const std::string& uuid = "a1");
nlohmann::json text_item(const std::string& text);
nlohmann::json tool_use(const std::string& id, const std::string& name,
                        const nlohmann::json& input);
nlohmann::json tool_result(const std::string& id, bool is_error = false);
// Any object as one line.
std::string line(const nlohmann::json& object);

}  // namespace qel::desktop::agent_log::testing
