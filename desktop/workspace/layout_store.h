#pragma once
// The workspace layout store: which tiles the workspace shows and one free-form geometry
// object per device, in `<state_dir>/workspace-layout.json`. Nothing is kept in memory between
// requests; every request reads the file afresh under the store's hold.
//
// The document is an object: "revision" (unsigned 64-bit, +1 for every accepted change),
// "tiles" (at most 64 objects with unique `token` ids of up to 80 bytes, in the order first
// added), "layouts" (at most 32 devices named by `token` of up to 120 bytes), "recovered"
// ({"preserved_as": name} after a damaged file was moved aside) and any other keys, kept as
// they were read. It is written compact, keys in that order, the other keys ascending.
//
// A file that is too large or not such a document is never repaired: it is moved aside to
// "workspace-layout.json.unreadable-<nanos>-<pid>" and an empty document naming it takes its
// place.

#include <filesystem>

#include "desktop/storage/store_lock.h"
#include "desktop/workspace/layout_records.h"
#include "protocol/result.h"

namespace qel::desktop::workspace_layout {

inline constexpr char FILE_NAME[] = "workspace-layout.json";
inline constexpr std::size_t FILE_LIMIT = 1'000'000;
inline constexpr std::size_t TILE_LIMIT = 64;
inline constexpr std::size_t DEVICE_LIMIT = 32;
inline constexpr std::size_t GEOMETRY_LIMIT = 250'000;

// Serialises every read and every read-modify-write of the file, in this process and with
// every other service on the same state directory ("workspace-layout.lock").
Result<StoreHold> hold(const std::filesystem::path& state_dir);

// Revision 0, no tiles, no layouts.
Document empty_snapshot();

// The stored document, the empty one when there is no file, or the empty one with
// "recovered" after a damaged file was moved aside. The caller keeps the `hold`.
Result<Document> load(const std::filesystem::path& state_dir);

struct Applied {
  bool conflict = false;  // a stale "put_layout": `snapshot` is the stored, unchanged document
  Document snapshot;
};

// Takes the `hold`, loads, changes, raises the revision and persists.
Result<Applied> apply(const std::filesystem::path& state_dir, const Mutation& mutation);

// Replaces the file atomically (a private temporary, flushed, renamed, directory flushed).
// The caller keeps the `hold`.
Status persist(const std::filesystem::path& state_dir, const Document& snapshot);

}  // namespace qel::desktop::workspace_layout
