/*
 * Loads, changes and saves the list of open tabs, kept as one JSON file in a state directory.
 * `apply` is the whole path of a change: it checks the tab, takes the hold, loads, edits the list,
 * raises the revision and persists before the hold is let go. `read` sorts failures into
 * file-system errors, which `load` passes on, and damage, which `load` answers by moving the file
 * aside and writing an empty snapshot. Because `load` can write, its callers need the hold even
 * when they change nothing.
 */
#include "desktop/workspace/tabs_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "desktop/storage/private_file.h"
#include "desktop/text/utf8.h"
#include "desktop/storage/set_aside.h"
#include "desktop/storage/system_error.h"

namespace qel::desktop::workspace_tabs {
namespace {

namespace fs = std::filesystem;

ReadError damaged(std::string message) { return ReadError{false, std::move(message)}; }

std::uint64_t unix_millis() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A clock set before 1970 gives 1, since the cast below would turn negative seconds into a huge
  // number.
  if (now.tv_sec < 0) return 1;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
}

}  // namespace

Result<StoreHold> hold(const fs::path& state_dir) {
  // Being static, the turn is shared by all calls in this process, whichever directory they name.
  static StoreTurn within_process;
  return StoreHold::take(within_process, state_dir / FILE_NAME);
}

Result<Snapshot, ReadError> read(const fs::path& state_dir) {
  const fs::path path = state_dir / FILE_NAME;
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT) return Snapshot{};
    return ReadError{true, std::string("open failed: ") + std::strerror(errno)};
  }
  // One byte past the limit is enough to know the file is too large.
  auto bytes = read_descriptor(file.get(), FILE_LIMIT + 1);
  if (!bytes) return ReadError{true, bytes.message()};
  if (bytes->size() > FILE_LIMIT) return damaged("tab state too large");
  auto snapshot = decode_snapshot(*bytes);
  if (!snapshot) return damaged(snapshot.message());
  if (snapshot->tabs.size() > TAB_LIMIT ||
      !std::all_of(snapshot->tabs.begin(), snapshot->tabs.end(),
                   [](const Tab& tab) { return tab.valid(); })) {
    return damaged("invalid tab state");
  }
  return std::move(*snapshot);
}

Result<Snapshot> load(const fs::path& state_dir) {
  auto stored = read(state_dir);
  if (stored) return std::move(*stored);
  if (stored.error().io) return fail(stored.error().message);
  auto moved = workspace::set_aside(state_dir, FILE_NAME, unix_millis(), [](std::uint64_t n) {
    return std::string(QUARANTINE_PREFIX) + std::to_string(n) + ".json";
  });
  if (!moved) return moved.error();
  // The revision starts at the number used in the set-aside name: a file at revision 12 moved at
  // 1,700,000,000,000 ms goes on from there, so clients do not see the count fall back.
  Snapshot fresh{moved->number, {}};
  QEL_TRY(persist(state_dir, fresh));
  return fresh;
}

Result<Snapshot> apply(const fs::path& state_dir, const Mutation& mutation) {
  if (!mutation.tab.valid()) return fail("invalid tab reference");
  auto held = hold(state_dir);
  if (!held) return held.error();
  auto loaded = load(state_dir);
  if (!loaded) return loaded.error();
  Snapshot snapshot = std::move(*loaded);
  auto& tabs = snapshot.tabs;
  const bool present = std::find(tabs.begin(), tabs.end(), mutation.tab) != tabs.end();
  if (mutation.action == Action::close) {
    if (!present) return snapshot;
    // `read` accepts repeated tabs, so a close removes each equal entry.
    tabs.erase(std::remove(tabs.begin(), tabs.end(), mutation.tab), tabs.end());
  } else {
    if (present) return snapshot;
    // This follows the presence check, so with 128 tabs opening one of them again succeeds and a
    // 129th is refused.
    if (tabs.size() >= TAB_LIMIT) return fail("workspace tab limit");
    tabs.push_back(mutation.tab);
  }
  if (snapshot.revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail("revision exhausted");
  }
  snapshot.revision += 1;
  QEL_TRY(persist(state_dir, snapshot));
  return snapshot;
}

Status persist(const fs::path& state_dir, const Snapshot& snapshot) {
  return replace_private(state_dir / FILE_NAME, to_document(snapshot).dump());
}

Result<nlohmann::json> answer(const fs::path& state_dir, const Snapshot& snapshot) {
  nlohmann::json reply = workspace::byte_ordered(to_document(snapshot));
  auto names = quarantined(state_dir);
  if (!names) return names.error();
  if (!names->empty()) reply["quarantined"] = *names;
  return reply;
}

Result<std::vector<std::string>> quarantined(const fs::path& state_dir) {
  std::vector<std::string> names;
  DIR* folder = ::opendir(state_dir.c_str());
  if (!folder && short_of_resources(errno)) return fail(system_error_text(errno));
  if (!folder) return names;
  while (struct dirent* entry = ::readdir(folder)) {
    std::string_view name = entry->d_name;
    // A name that is not UTF-8 would make the JSON library throw when the reply is dumped.
    if (name.rfind(QUARANTINE_PREFIX, 0) == 0 && valid_utf8(name)) names.emplace_back(name);
  }
  ::closedir(folder);
  // Text order is time order as long as the millisecond counts have equally many digits.
  std::sort(names.begin(), names.end(), std::greater<>());
  if (names.size() > 5) names.resize(5);
  return names;
}

}  // namespace qel::desktop::workspace_tabs
