#pragma once
// Session recipes: `<state_dir>/<id>.recipe.json` says how a session was started (written by
// the session host) and what runs in it now (kept current by `refresh`). At start-up `restore`
// starts the lost sessions of local tabs again from their recipes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/sessions/keeper_gateway.h"

namespace qel::desktop::recipes {

// Relaunches the local workspace tabs whose keeper is not alive, one after another; one result
// object per such tab, in tab order. The tabs and recipes are read from `lasting`, the sessions
// started in `state_dir`. Never fails.
std::vector<nlohmann::json> restore(const std::filesystem::path& state_dir,
                                    const std::filesystem::path& lasting,
                                    const std::filesystem::path& session_binary,
                                    const std::string& shell,
                                    const std::function<bool(const std::string&)>& alive);

// One pass of the refresh thread: records in each live session's recipe the working
// directory of its program (`cwd_now`), the Claude Code agent running below it (`running`)
// and the time (`seen_unix`). Never fails.
void refresh(const std::filesystem::path& state_dir, const std::vector<LiveSession>& live);

struct Plan {
  std::vector<std::string> arguments;
  std::optional<std::string> cwd;
};

// What to start for a recipe: the agent again in a login shell, resuming its conversation, or
// a plain login shell. Nothing when the recipe's conversation id is unsafe in a command.
std::optional<Plan> plan(const nlohmann::json& recipe, const std::string& shell);

// The text as one word of a POSIX shell command.
std::string sh_quote(const std::string& text);

// The file parsed as JSON, or nothing when it cannot be read or parsed.
std::optional<nlohmann::json> read_json(const std::filesystem::path& path);

}  // namespace qel::desktop::recipes
