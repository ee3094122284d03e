/*
 * Sums the CPU and resident memory of a process and its descendants as one JSON snapshot lists
 * them. The constructor makes a single pass over the list, filling a vector of figures and two
 * maps that lead from a pid to its entries and from a parent to its children. `of` only reads
 * these, so one index answers any number of queries; `usage` builds an index for a single query.
 */
#include "desktop/sessions/process_usage.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace qel::desktop::session_summary {
namespace {

// A negative number, a fraction such as 1.0 or a string is not an unsigned number to the JSON
// library, so it counts as absent.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

ProcessUsage::ProcessUsage(const nlohmann::json& snapshot) {
  if (!snapshot.is_object()) return;
  auto processes = snapshot.find("processes");
  if (processes == snapshot.end() || !processes->is_array()) return;
  listed_ = true;
  if (auto at = snapshot.find("at"); at != snapshot.end()) at_ = *at;
  listed_processes_.reserve(processes->size());
  for (const auto& process : *processes) {
    if (!process.is_object()) continue;
    auto process_id = unsigned_member(process, "pid");
    if (!process_id) continue;
    Listed entry;
    if (auto value = process.find("cpu"); value != process.end() && value->is_number()) {
      entry.cpu = value->get<double>();
    }
    entry.resident = unsigned_member(process, "resident").value_or(0);
    // Taken before the push below, so the size is the index the entry is about to get. A pid
    // listed twice keeps both positions, and both are summed.
    positions_[*process_id].push_back(listed_processes_.size());
    listed_processes_.push_back(entry);
    if (auto parent = unsigned_member(process, "ppid")) children_[*parent].push_back(*process_id);
  }
}

nlohmann::json ProcessUsage::of(std::optional<std::uint64_t> pid) const {
  if (!pid || !listed_ || !positions_.contains(*pid)) return {{"state", "unknown"}};

  // A walk from the root over the children by parent: the same tree as repeated passes until
  // nothing is added, whatever the order of the list.
  std::unordered_set<std::uint64_t> tree{*pid};
  std::vector<std::uint64_t> pending{*pid};
  std::vector<std::size_t> members;
  while (!pending.empty()) {
    std::uint64_t parent = pending.back();
    pending.pop_back();
    if (auto found = positions_.find(parent); found != positions_.end()) {
      members.insert(members.end(), found->second.begin(), found->second.end());
    }
    auto found = children_.find(parent);
    if (found == children_.end()) continue;
    for (std::uint64_t child : found->second) {
      // Only a pid's first insertion is queued, so a process listed as its own parent, or a loop
      // of parents, cannot keep the walk going.
      if (tree.insert(child).second) pending.push_back(child);
    }
  }

  // Summed in the snapshot's order, so the figures do not depend on the walk's.
  std::sort(members.begin(), members.end());
  double cpu = 0;
  std::uint64_t resident = 0;
  for (std::size_t position : members) {
    const Listed& process = listed_processes_[position];
    cpu += process.cpu;
    // Stops at the maximum instead of wrapping: with the sum 10 below it, a process of 20 gives 20
    // > 10 and so the maximum.
    resident = process.resident > std::numeric_limits<std::uint64_t>::max() - resident
                   ? std::numeric_limits<std::uint64_t>::max()
                   : resident + process.resident;
  }
  return {{"state", "sampled"},
          {"at", at_},
          {"cpu", cpu},
          {"resident", resident},
          {"processes", tree.size()}};
}

nlohmann::json usage(const nlohmann::json& snapshot, std::optional<std::uint64_t> pid) {
  return ProcessUsage(snapshot).of(pid);
}

}  // namespace qel::desktop::session_summary
