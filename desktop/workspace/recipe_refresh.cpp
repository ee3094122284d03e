// The refresh pass of the 20 s thread over the live sessions' recipes.
#include <time.h>

#include <cstdlib>
#include <unordered_map>

#include "desktop/storage/private_file.h"
#include "desktop/storage/store_lock.h"
#include "desktop/workspace/process_table.h"
#include "desktop/workspace/recipes.h"

namespace qel::desktop::recipes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char SCHEMA[] = "qel.session.recipe.v1";
constexpr std::size_t AGENT_SESSION_FILE_LIMIT = 65'536;

struct Agent {
  std::uint32_t pid;
  std::string command_line;
};

using Children = std::unordered_map<std::uint32_t, std::vector<const ProcessEntry*>>;

// The last agent remembered in a depth-first walk below `root` (children in table order,
// taken from a stack); the root itself is not tested.
std::optional<Agent> find_agent(const Children& children, std::uint32_t root) {
  std::optional<Agent> found;
  std::vector<std::uint32_t> stack{root};
  std::size_t visited = 0;
  while (!stack.empty()) {
    std::uint32_t pid = stack.back();
    stack.pop_back();
    auto below = children.find(pid);
    if (below == children.end()) continue;
    // A process table always forms a tree; the bound only guards against a garbled one.
    if (++visited > children.size() + 1) break;
    for (const ProcessEntry* child : below->second) {
      if (is_claude(child->command_line)) found = Agent{child->pid, child->command_line};
      stack.push_back(child->pid);
    }
  }
  return found;
}

std::optional<json> parsed(std::string_view bytes) {
  json value = json::parse(bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Claude Code's file about one of its processes: a few keys of text. A larger file, or one
// that is not a regular file, counts as no file.
std::optional<json> claude_record(std::uint32_t pid) {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  auto bytes = read_bounded_regular_file(
      fs::path(home) / ".claude" / "sessions" / (std::to_string(pid) + ".json"),
      AGENT_SESSION_FILE_LIMIT);
  if (!bytes) return std::nullopt;
  return parsed(*bytes);
}

json string_or_null(const std::optional<json>& record, const char* key) {
  if (!record || !record->is_object()) return nullptr;
  auto found = record->find(key);
  if (found == record->end() || !found->is_string()) return nullptr;
  return *found;
}

json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

json running(const std::optional<Agent>& agent) {
  if (!agent) return nullptr;
  auto record = claude_record(agent->pid);
  json cwd = string_or_null(record, "cwd");
  if (cwd.is_null()) cwd = optional_text(cwd_of(agent->pid));
  return json{{"program", "claude"},
              {"args", agent->command_line},
              {"cwd", cwd},
              {"conversation", string_or_null(record, "sessionId")},
              {"name", string_or_null(record, "name")}};
}

std::uint64_t unix_seconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_sec);
}

// Recipe updates of this process, one at a time; with other processes (a second service, the
// session host writing a session's recipe anew) they meet at the recipe's lock file.
StoreTurn& recipe_turn() {
  static StoreTurn turn;
  return turn;
}

}  // namespace

std::optional<json> read_json(const fs::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return std::nullopt;
  return parsed(*bytes);
}

void refresh(const fs::path& state_dir, const std::vector<LiveSession>& live) {
  // Without the process table every agent would look gone: the pass waits for the next one.
  const auto table = processes();
  if (!table) return;
  Children children;
  for (const ProcessEntry& entry : *table) children[entry.parent].push_back(&entry);

  for (const LiveSession& session : live) {
    const fs::path path = state_dir / (session.id + ".recipe.json");
    const auto pid = static_cast<std::uint32_t>(session.pid);
    // Learned before the recipe is held: the hold then lasts one read and one write.
    json cwd_now = optional_text(cwd_of(pid));
    json running_now = running(find_agent(children, pid));
    // The read and the write under the recipe's lock, so that a recipe the session host writes
    // meanwhile is neither lost under this pass's older copy nor mixed with it; a recipe held
    // past the patience is left to the next pass, as a failed write is.
    auto held = StoreHold::take(recipe_turn(), path);
    if (!held) continue;
    // A recipe that is there but cannot be read now (for want of descriptors, say) is left to
    // the next pass: a fresh one in its place would lose what it holds.
    auto stored = read_whole(path);
    std::error_code missing;
    if (!stored && (fs::exists(path, missing) || missing)) continue;
    json recipe = stored ? parsed(*stored).value_or(json()) : json();
    // A recipe that is not an object cannot take the keys: start again from a fresh one.
    if (!recipe.is_object()) recipe = json{{"schema", SCHEMA}, {"id", session.id}};
    recipe["cwd_now"] = std::move(cwd_now);
    recipe["running"] = std::move(running_now);
    recipe["seen_unix"] = unix_seconds();
    (void)replace_private(path, recipe.dump(), {}, Flush::none);  // the next pass tries again
  }
}

}  // namespace qel::desktop::recipes
