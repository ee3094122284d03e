#pragma once
// The presence journal: agents report short events by seat ("act" for a tool step, "say" for a
// sentence meant for the person, "done"), and each accepted event becomes one JSON line in
// <dir>/presence.jsonl (created 0600) and the same line on the listener at <dir>/presence.sock.
// The file is the only store. It stays between about 0.5 and 1 MiB: an append that leaves it
// over 1,048,576 bytes cuts it just after the first newline at or past its middle.
//
// Appends and trims are serialised, within this process and with every other service of the
// user (the lock file "presence.lock" beside the journal), and every line is one write on an
// O_APPEND descriptor, so concurrent events neither interleave nor get lost in a trim.
// Storage and socket failures are never reported: the event is still accepted.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "protocol/result.h"

namespace qel::desktop::presence {

inline constexpr std::uintmax_t JOURNAL_LIMIT = 1'048'576;
// A trim reads at most this much: the journal from its middle on, and of a journal past twice
// the limit only the last JOURNAL_LIMIT bytes (and what a writer without the lock adds
// meanwhile), so that it keeps at most the limit. One that is not a regular file is not
// trimmed.
inline constexpr std::size_t TRIM_READ_LIMIT = 2 * JOURNAL_LIMIT;

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t now_ms();

// The journal record of an event, stamped with `at`, or the refusal: "invalid seat",
// "kind must be act, say or done", "act needs an id", "status must be start, ok, fail or wait".
Result<nlohmann::json> sanitize(std::string_view seat, const nlohmann::json& event,
                                std::uint64_t at);

// One line; trims when the journal has grown past the limit.
void append(const std::filesystem::path& dir, const nlohmann::json& record);

// Keeps the journal's newer half (of a journal past twice the limit, its last JOURNAL_LIMIT
// bytes), from a line boundary on. Works on bytes, so a damaged line never stops trimming.
void trim(const std::filesystem::path& dir);

// The line to the presence socket, best effort.
void overlay(const std::filesystem::path& dir, const nlohmann::json& record);

// sanitize, append, overlay: {"ok":true} or the refusal.
Result<nlohmann::json> record_in(const std::filesystem::path& dir, std::string_view seat,
                                 const nlohmann::json& event);

// Appends `line` and "\n" to `path` in one write on an O_APPEND descriptor, creating the file
// with mode 0600; failures are ignored. The file's size afterwards, when it can be read.
std::optional<std::uintmax_t> append_private_line(const std::filesystem::path& path,
                                                  std::string_view line);

// The record line: compact, keys in byte order, malformed UTF-8 replaced.
std::string line_of(const nlohmann::json& value);

}  // namespace qel::desktop::presence
