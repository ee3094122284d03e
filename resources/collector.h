#pragma once
// One sampling cycle of the monitor: refresh the figures, run discovery when the latest one
// is 30 s old, attribute every process, keep the history, and assemble the snapshot. The
// 30 s and 60 s spacings are measured on the monotonic clock, so a wall-clock step neither
// stalls nor rushes them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "resources/attribution.h"
#include "resources/discovery.h"
#include "resources/history.h"
#include "resources/model.h"
#include "resources/proc_reader.h"

namespace qel::resources {

struct CollectorSetup {
  std::filesystem::path proc = "/proc";
  discovery::Sources sources;
  std::optional<std::string> home;  // stops the project walk
  std::string host;                 // "This computer" when empty
  std::uint32_t collector_pid = 0;
  std::function<std::uint64_t()> unix_now;  // Unix seconds; the system clock when empty
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
};

class Collector {
 public:
  // `history` is none when the database could not be opened; `history_issue` then says why.
  Collector(CollectorSetup setup, std::optional<History> history,
            std::optional<std::string> history_issue);

  // The first refreshes, before the settling pause.
  void prime();
  Snapshot cycle();

  bool has_history() const { return history_.has_value(); }

 private:
  std::uint64_t unix_now() const;
  std::chrono::steady_clock::time_point monotonic_now() const;
  void discover();
  std::vector<Process> processes();

  CollectorSetup setup_;
  ProcReader reader_;
  std::optional<History> history_;
  std::optional<std::string> history_issue_;

  std::optional<std::chrono::steady_clock::time_point> last_discovery_;
  std::optional<std::uint64_t> attribution_at_;
  Discovered discovered_;
  std::vector<std::string> discovery_issues_;
  std::map<std::string, std::optional<std::string>> project_cache_;  // raw cwd → root
  std::optional<std::chrono::steady_clock::time_point> last_record_;
};

// Unix seconds, 0 before 1970.
std::uint64_t unix_seconds();
// The host name as text, "This computer" when the system gives none.
std::string host_name();

}  // namespace qel::resources
