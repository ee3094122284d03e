#pragma once
// The activity feed of an agent's transcript (a Claude Code JSONL file): each input the person
// gives, each tool call's start and end, and each compaction, read from a byte offset on with
// the offset to continue from. One read is bounded (8 MiB consumed or 2,000 events), and only
// complete lines are consumed, so a line still being written is picked up by the next poll.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace qel::desktop::agent_log {

inline constexpr std::uint64_t READ_BYTE_LIMIT = 8 * 1024 * 1024;
inline constexpr std::size_t READ_EVENT_LIMIT = 2'000;
inline constexpr std::uint64_t TAIL_WINDOW_LIMIT = 64 * 1024 * 1024;

// "shell", "files", "browser", "agent", "tasks", "brannic" or "other".
std::string category(std::string_view tool);

// The name's ASCII letters, digits, "_", ".", ":" and "-", at most 48 of them.
std::string tool_name(std::string_view tool);

// 12 lower-case hex digits: the start of SHA-256 over the name followed by the compact JSON
// of the input (keys in ascending byte order), so equal calls share a fingerprint.
std::string sig(std::string_view tool, const nlohmann::json& input);

// Appends the events of one transcript line to `events`; a line that is not JSON or has no
// usable timestamp adds nothing.
void reduce(std::string_view line, nlohmann::json& events);

// Where a tail window of `window` bytes starts: just after the first line the window touches
// (also when the window starts exactly at a line start); 0 when the window covers the file.
Result<std::uint64_t> tail_start(int fd, std::uint64_t window);

struct EventsRead {
  nlohmann::json events = nlohmann::json::array();
  std::uint64_t next = 0;  // just after the last line consumed
  std::uint64_t size = 0;  // the file's size when the read began
};

// The events of the complete lines from `offset` (or the file's end, when it is shorter).
Result<EventsRead> read_events(int fd, std::uint64_t offset);

}  // namespace qel::desktop::agent_log
