#pragma once
// About a day of whole-machine samples and of the largest owner groups, in one SQLite
// database in write-ahead-log mode. The history is an aid, never a condition: its failures
// come back as values with the database library's text.

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/result.h"
#include "resources/model.h"

namespace qel::resources {

// "history.sqlite" in QEL_RESOURCE_DATA_DIR when it is set (empty: the working directory),
// else in $XDG_DATA_HOME/qel-terminal/resources, $XDG_DATA_HOME defaulting to
// $HOME/.local/share (a relative path without HOME).
std::filesystem::path database_path(const std::map<std::string, std::string>& environment);
std::map<std::string, std::string> process_environment();

// Creates the folders of `path` that are missing, private to the user.
Result<void> create_parents(const std::filesystem::path& path);

class History {
 public:
  // Opens (or creates) the database and runs the schema batch.
  static Result<History> open(const std::filesystem::path& path);

  History(History&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  History& operator=(History&& other) noexcept;
  ~History();

  // One transaction: the sample, the first 50 groups, then pruning to 86,400 s and 1,440
  // samples; nothing changes when any step fails.
  Result<void> record(const Snapshot& snapshot);
  Result<std::vector<Point>> points();
  // Only the moments at which every member of the group had a known footprint.
  Result<std::vector<Point>> group_points(const std::string& group_id);

 private:
  explicit History(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace qel::resources
