#pragma once
// The resource-monitor feed: the monitor's newest JSON line, and GET /api/resources.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/app.h"
#include "desktop/http/http.h"

namespace qel::desktop {

// {"state":"starting"}: the value before the monitor's first line.
nlohmann::json starting_resources();

// The monitor to run: `--resource-binary` as given, else `qel-terminal-resources` beside
// this executable when that is a regular file.
std::optional<std::filesystem::path> find_resource_monitor(
    const std::optional<std::filesystem::path>& resource_binary);

// Starts the detached reader thread, which runs the monitor and swaps every line that parses
// as JSON into `value`. A monitor that cannot be started leaves the value as it is.
void start_resource_reader(const std::filesystem::path& program,
                           std::shared_ptr<ResourceValue> value);

// GET /api/resources: a copy of the current value.
HttpResponse resource_snapshot(App& app);

void add_resource_routes(std::vector<Route>& routes);

}  // namespace qel::desktop
