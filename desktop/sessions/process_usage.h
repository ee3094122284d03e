#pragma once
// The CPU and memory of a session's process tree, taken from the newest resource snapshot.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace qel::desktop::session_summary {

// {"state":"sampled","at":…,"cpu":…,"processes":…,"resident":…} for the tree rooted at `pid`
// in the snapshot's "processes", or {"state":"unknown"} when there is no pid, no process list
// or no such process. Never fails: a member of the wrong type counts as missing.
nlohmann::json usage(const nlohmann::json& snapshot, std::optional<std::uint64_t> pid);

}  // namespace qel::desktop::session_summary
