#pragma once
// Tells a coding agent in a live Codex session that the owner answered it: after a confirmed
// reply, a short notification naming the two message ids (never the reply's text) is queued
// into the Codex thread that asked, through the `codex` client. Only when a private bridge
// record proves the thread is still followed in a terminal session and its Codex process is
// alive, the same process, and still holds the thread's session file open; and at most once
// per reply, claimed in a private delivery record before `codex` runs.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qel::desktop::bridge_delivery {

inline constexpr std::size_t JSON_FILE_LIMIT = 65'536;
inline constexpr std::size_t BRIDGE_ENTRY_LIMIT = 1'000;

// {"state":"not_connected"}, {"state":"queue_unconfirmed"}, {"state":"queued","thread":...}, or
// the stored delivery record of an earlier call for the same reply. Never fails.
nlohmann::json notify(const std::filesystem::path& state_dir, std::string_view answered_id,
                      std::string_view reply_id);

nlohmann::json queue_once(const std::filesystem::path& state_dir, std::string_view answered_id,
                          std::string_view reply_id, std::string_view thread,
                          const std::filesystem::path& program);

// The bridge record that proves `thread` live for the answered `source` message, or nothing.
std::optional<nlohmann::json> live_binding(const std::filesystem::path& state_dir,
                                           const nlohmann::json& source, std::string_view thread);

bool binding_matches(const nlohmann::json& record, const nlohmann::json& source,
                     const nlohmann::json& first_line, std::string_view thread);

// The `bridge_thread` of the message's `cargo` (an object, or a string holding one).
std::optional<std::string> requested_thread(const nlohmann::json& source);

// 36 bytes: "-" at 8, 13, 18 and 23, ASCII hex digits (either case) elsewhere.
bool uuid(std::string_view text);

// A JSON file of at most 64 KiB (links followed), or nothing.
std::optional<nlohmann::json> read_json(const std::filesystem::path& path);

// QEL_CODEX_BIN as a path when set, else <HOME>/.local/bin/codex.
std::filesystem::path codex_program();

// The notification queued into the thread.
std::string notification(std::string_view answered_id, std::string_view reply_id);

}  // namespace qel::desktop::bridge_delivery
