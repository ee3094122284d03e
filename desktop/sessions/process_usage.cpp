#include "desktop/sessions/process_usage.h"

#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qel::desktop::session_summary {
namespace {

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

nlohmann::json usage(const nlohmann::json& snapshot, std::optional<std::uint64_t> pid) {
  const nlohmann::json unknown = {{"state", "unknown"}};
  if (!pid || !snapshot.is_object()) return unknown;
  auto processes = snapshot.find("processes");
  if (processes == snapshot.end() || !processes->is_array()) return unknown;

  // One index of children by parent, then a walk from the root: the same tree as repeated
  // passes until nothing is added, whatever the order of the list.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> children;
  bool root_listed = false;
  for (const auto& process : *processes) {
    if (!process.is_object()) continue;
    auto process_id = unsigned_member(process, "pid");
    if (!process_id) continue;
    if (*process_id == *pid) root_listed = true;
    if (auto parent = unsigned_member(process, "ppid")) children[*parent].push_back(*process_id);
  }
  if (!root_listed) return unknown;

  std::unordered_set<std::uint64_t> tree{*pid};
  std::vector<std::uint64_t> pending{*pid};
  while (!pending.empty()) {
    std::uint64_t parent = pending.back();
    pending.pop_back();
    auto found = children.find(parent);
    if (found == children.end()) continue;
    for (std::uint64_t child : found->second) {
      if (tree.insert(child).second) pending.push_back(child);
    }
  }

  double cpu = 0;
  std::uint64_t resident = 0;
  for (const auto& process : *processes) {
    if (!process.is_object()) continue;
    auto process_id = unsigned_member(process, "pid");
    if (!process_id || !tree.contains(*process_id)) continue;
    if (auto value = process.find("cpu"); value != process.end() && value->is_number()) {
      cpu += value->get<double>();
    }
    if (auto value = unsigned_member(process, "resident")) {
      resident = *value > std::numeric_limits<std::uint64_t>::max() - resident
                     ? std::numeric_limits<std::uint64_t>::max()
                     : resident + *value;
    }
  }
  auto at = snapshot.find("at");
  return {{"state", "sampled"},
          {"at", at == snapshot.end() ? nlohmann::json(nullptr) : *at},
          {"cpu", cpu},
          {"resident", resident},
          {"processes", tree.size()}};
}

}  // namespace qel::desktop::session_summary
