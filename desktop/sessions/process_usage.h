#pragma once
// The CPU and memory of a session's process tree, taken from the newest resource snapshot.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qel::desktop::session_summary {

// The snapshot's processes indexed once, so that the usage of each of many sessions costs its
// own tree, not the whole list of the machine's processes again. Holds copies of what it needs:
// the snapshot may change once it is made.
class ProcessUsage {
 public:
  explicit ProcessUsage(const nlohmann::json& snapshot);

  // {"state":"sampled","at":…,"cpu":…,"processes":…,"resident":…} for the tree rooted at `pid`
  // in the snapshot's "processes", or {"state":"unknown"} when there is no pid, no process list
  // or no such process. A member of the wrong type counts as missing.
  nlohmann::json of(std::optional<std::uint64_t> pid) const;

 private:
  // One element of "processes", in the snapshot's order.
  struct Listed {
    double cpu = 0;
    std::uint64_t resident = 0;
  };

  bool listed_ = false;
  nlohmann::json at_;
  std::vector<Listed> listed_processes_;
  // Positions in listed_processes_ by pid, and the pids listed with each parent.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> positions_;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> children_;
};

// ProcessUsage(snapshot).of(pid). Never fails.
nlohmann::json usage(const nlohmann::json& snapshot, std::optional<std::uint64_t> pid);

}  // namespace qel::desktop::session_summary
