/*
 * Keeps the workspace layout in one JSON file and applies changes to it. A change takes the hold,
 * loads and validates the file, edits the copy in memory, raises the revision by one and writes
 * the whole document back. A file that fails validation or is too large is moved aside and
 * replaced by an empty layout that records the new name. Because loading can therefore write, the
 * hold has to be taken before it.
 */
#include "desktop/workspace/layout_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "desktop/storage/private_file.h"
#include "desktop/storage/set_aside.h"

namespace qel::desktop::workspace_layout {
namespace {

namespace fs = std::filesystem;

// Call this directly after the failing call, before anything else can change errno.
Error io_error(const char* what) { return fail(std::string(what) + ": " + std::strerror(errno)); }

// The checks of a stored document, in order; the first that fails makes the file damaged.
Result<Document> validate(std::string_view bytes) {
  auto parsed = workspace::parse_strict(bytes);
  if (!parsed) return parsed.error();
  Document& document = *parsed;
  if (!document.is_object()) return fail("invalid layout");
  auto revision = document.find("revision");
  auto tiles = document.find("tiles");
  auto layouts = document.find("layouts");
  // The end checks come before the dereferences. Requiring a u64 here is what lets apply read the
  // revision without checking it again.
  if (revision == document.end() || !workspace::as_u64(*revision) || tiles == document.end() ||
      !tiles->is_array() || layouts == document.end() || !layouts->is_object()) {
    return fail("invalid layout");
  }
  if (tiles->size() > TILE_LIMIT || layouts->size() > DEVICE_LIMIT) return fail("invalid layout");
  std::unordered_set<std::string> seen;
  for (const Document& tile : *tiles) {
    if (!tile.is_object()) return fail("invalid layout");
    auto id = tile.find("id");
    if (id == tile.end() || !id->is_string()) return fail("invalid layout");
    const auto& text = id->get_ref<const std::string&>();
    // insert reports false for an id already seen. Ids must be unique because put_tile updates the
    // first match and stops.
    if (!token(text, TILE_ID_MAX) || !seen.insert(text).second) return fail("invalid layout");
  }
  for (auto& item : layouts->items()) {
    if (!token(item.key(), DEVICE_NAME_MAX)) return fail("invalid layout");
  }
  // A stored null reads as absent.
  if (auto recovered = document.find("recovered");
      recovered != document.end() && recovered->is_null()) {
    document.erase(recovered);
  }
  // `document` is a reference into `parsed`, so without the move the whole document would be
  // copied.
  return std::move(document);
}

Result<std::uint64_t> unix_nanos() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A negative second count would wrap to a huge number in the cast below. For valid times, 2 s
  // and 5 ns give 2000000005.
  if (now.tv_sec < 0) return fail("clock before the epoch");
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

Result<Document> move_aside(const fs::path& state_dir) {
  auto nanos = unix_nanos();
  if (!nanos) return nanos.error();
  const std::string pid = std::to_string(::getpid());
  auto moved = workspace::set_aside(state_dir, FILE_NAME, *nanos, [&](std::uint64_t number) {
    return std::string(FILE_NAME) + ".unreadable-" + std::to_string(number) + "-" + pid;
  });
  if (!moved) return moved.error();
  Document snapshot = empty_snapshot();
  snapshot["recovered"] = Document{{"preserved_as", moved->name}};
  // The empty layout is written at once, so the next load still reports where the old file went.
  // Its revision starts again at 0.
  QEL_TRY(persist(state_dir, snapshot));
  return snapshot;
}

Status put_tile(Document& snapshot, const Tile& tile) {
  if (!tile.valid()) return fail("invalid tile");
  Document stored = tile.to_document();
  Document& tiles = snapshot["tiles"];
  for (Document& existing : tiles) {
    auto id = existing.find("id");
    if (id != existing.end() && id->is_string() && *id == tile.id) {
      // Keys are merged, not replaced: an extra key on the stored tile survives, while "id",
      // "type" and "scope" are overwritten. Scope is replaced whole, so an old room name doesn't
      // linger.
      for (auto& item : stored.items()) existing[item.key()] = item.value();
      return {};
    }
  }
  // Checked after the search, so an existing tile can still be updated when the list is full.
  if (tiles.size() >= TILE_LIMIT) return fail("tile limit");
  tiles.push_back(std::move(stored));
  return {};
}

// An id that matches nothing is not an error; apply still raises the revision and writes the file.
Status remove_tile(Document& snapshot, const std::string& id) {
  if (!token(id, TILE_ID_MAX)) return fail("invalid tile");
  Document kept = Document::array();
  for (Document& tile : snapshot["tiles"]) {
    auto found = tile.find("id");
    if (found != tile.end() && found->is_string() && *found == id) continue;
    kept.push_back(std::move(tile));
  }
  snapshot["tiles"] = std::move(kept);
  return {};
}

Status put_layout(Document& snapshot, const PutLayout& change) {
  if (!token(change.device, DEVICE_NAME_MAX) || !change.layout.is_object() ||
      change.layout.dump().size() > GEOMETRY_LIMIT) {
    return fail("invalid geometry");
  }
  Document& layouts = snapshot["layouts"];
  // A device that already has a layout can replace it even at the limit; only a new name is
  // refused.
  if (!layouts.contains(change.device) && layouts.size() >= DEVICE_LIMIT) {
    return fail("layout device limit");
  }
  layouts[change.device] = change.layout;
  return {};
}

}  // namespace

Result<StoreHold> hold(const fs::path& state_dir) {
  // The static is shared by all callers in the process, whichever directory they pass. Keep the
  // returned hold alive until the write is done, as apply does.
  static StoreTurn within_process;
  return StoreHold::take(within_process, state_dir / FILE_NAME);
}

Document empty_snapshot() {
  Document snapshot = Document::object();
  snapshot["revision"] = std::uint64_t{0};
  snapshot["tiles"] = Document::array();
  snapshot["layouts"] = Document::object();
  return snapshot;
}

Result<Document> load(const fs::path& state_dir) {
  const fs::path path = state_dir / FILE_NAME;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // A missing file counts as an empty layout at revision 0, and nothing is written for it. Other
    // stat failures are returned and leave the file in place.
    if (errno == ENOENT) return empty_snapshot();
    return io_error("metadata failed");
  }
  if (static_cast<std::uintmax_t>(status.st_size) > FILE_LIMIT) return move_aside(state_dir);
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return io_error("open failed");
  // The one extra byte tells a file of exactly FILE_LIMIT bytes, which is accepted, from a longer
  // one.
  auto bytes = read_descriptor(file.get(), FILE_LIMIT + 1);
  if (!bytes) return bytes.error();
  if (bytes->size() > FILE_LIMIT) return move_aside(state_dir);  // it grew since the check
  auto document = validate(*bytes);
  if (!document) return move_aside(state_dir);
  return document;
}

Result<Applied> apply(const fs::path& state_dir, const Mutation& mutation) {
  auto held = hold(state_dir);
  if (!held) return held.error();
  auto loaded = load(state_dir);
  if (!loaded) return loaded.error();
  Document snapshot = std::move(*loaded);
  const std::uint64_t revision = snapshot["revision"].get<std::uint64_t>();
  if (auto* change = std::get_if<PutLayout>(&mutation)) {
    // With revision 7 stored and 6 expected, the caller gets true and the current snapshot, and
    // nothing is changed. Tile changes carry no expected revision and skip this test.
    if (change->expected_revision != revision) return Applied{true, std::move(snapshot)};
    QEL_TRY(put_layout(snapshot, *change));
  } else if (auto* change = std::get_if<PutTile>(&mutation)) {
    QEL_TRY(put_tile(snapshot, change->tile));
  } else {
    QEL_TRY(remove_tile(snapshot, std::get<RemoveTile>(mutation).id));
  }
  // Adding one to the maximum would wrap to 0 and make the revision go backwards.
  if (revision == std::numeric_limits<std::uint64_t>::max()) return fail("revision exhausted");
  snapshot["revision"] = revision + 1;
  QEL_TRY(persist(state_dir, snapshot));
  return Applied{false, std::move(snapshot)};
}

Status persist(const fs::path& state_dir, const Document& snapshot) {
  Document ordered = Document::object();
  // at() throws if one of these keys is missing, so the snapshot must come from load or
  // empty_snapshot.
  for (const char* key : {"revision", "tiles", "layouts"}) ordered[key] = snapshot.at(key);
  if (auto recovered = snapshot.find("recovered");
      recovered != snapshot.end() && !recovered->is_null()) {
    ordered["recovered"] = *recovered;
  }
  std::vector<std::string> others;
  for (auto& item : snapshot.items()) {
    const std::string& key = item.key();
    if (key != "revision" && key != "tiles" && key != "layouts" && key != "recovered") {
      others.push_back(key);
    }
  }
  // Unknown top-level keys are kept and added in sorted order after the known ones: "zeta" and
  // "alpha" are added as "alpha", "zeta".
  std::sort(others.begin(), others.end());
  for (const std::string& key : others) ordered[key] = snapshot.at(key);
  const std::string bytes = ordered.dump();
  // This is the same limit load applies; a larger file would be moved aside on the next read.
  if (bytes.size() > FILE_LIMIT) return fail("layout too large");
  return replace_private(state_dir / FILE_NAME, bytes, ".tmp");
}

}  // namespace qel::desktop::workspace_layout
