#pragma once
// Session recipes: the restore that start-up runs and the refresh of the 20 s thread. Until
// the workspace subsystem fills them in, there is nothing to restore or refresh.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/keeper_gateway.h"

namespace qel::desktop::recipes {

// Relaunches the workspace tabs whose keeper is not alive; one value per tab considered.
std::vector<nlohmann::json> restore(const std::filesystem::path& state_dir,
                                    const std::filesystem::path& session_binary,
                                    const std::string& shell,
                                    const std::function<bool(const std::string&)>& alive);

// One pass of the refresh thread: brings the recipes of the live sessions up to date.
void refresh(const std::filesystem::path& state_dir, const std::vector<LiveSession>& live);

}  // namespace qel::desktop::recipes
