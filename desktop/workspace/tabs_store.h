#pragma once
// The tabs store: the workspace's open tabs, each naming one session by device and id, in
// `<state_dir>/workspace-tabs.json` with a revision that grows by one with every change. The
// file is read afresh for every request under the store's hold. A file that is too large
// (over 32,768 bytes), not a snapshot, or holding more than 128 or invalid tabs is moved to
// "workspace-tabs.corrupt-<millis>.json" and an empty list whose revision is that number takes
// its place; such files are never read, changed or removed again.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/storage/store_lock.h"
#include "desktop/workspace/tabs_records.h"
#include "protocol/result.h"

namespace qel::desktop::workspace_tabs {

inline constexpr char FILE_NAME[] = "workspace-tabs.json";
inline constexpr char QUARANTINE_PREFIX[] = "workspace-tabs.corrupt-";
inline constexpr std::size_t FILE_LIMIT = 32'768;
inline constexpr std::size_t TAB_LIMIT = 128;

// Serialises every load and every load-change-write of the file, in this process and with
// every other service on the same state directory ("workspace-tabs.lock").
Result<StoreHold> hold(const std::filesystem::path& state_dir);

// Whether a failure of `read` was the file system's (the file then stays where it is).
struct ReadError {
  bool io = false;
  std::string message;
};

// The stored snapshot; revision 0 and no tabs when there is no file.
Result<Snapshot, ReadError> read(const std::filesystem::path& state_dir);

// `read`, or the fresh empty snapshot that replaced a damaged file. The caller keeps the `hold`.
Result<Snapshot> load(const std::filesystem::path& state_dir);

// Opens or closes one tab; an unchanged result writes nothing and keeps the revision.
Result<Snapshot> apply(const std::filesystem::path& state_dir, const Mutation& mutation);

Status persist(const std::filesystem::path& state_dir, const Snapshot& snapshot);

// {"quarantined"?, "revision", "tabs"}, keys in byte order; "quarantined" only when any exist.
// Fails when the set-aside files could not be listed for want of descriptors or memory.
Result<nlohmann::json> answer(const std::filesystem::path& state_dir, const Snapshot& snapshot);

// Up to five names of set-aside files, newest first; none when the state directory cannot be
// listed, and a failure when that is for want of descriptors or memory.
Result<std::vector<std::string>> quarantined(const std::filesystem::path& state_dir);

}  // namespace qel::desktop::workspace_tabs
