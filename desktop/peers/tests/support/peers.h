#pragma once
// Paired services for the device tests: a peer started first, then a workspace service whose
// devices.json (mode 0600) names the peer's URL and capability, both over real keepers.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/sessions/tests/support/sessions_service.h"

namespace qel::desktop::peers_test {

using nlohmann::json;
using sessions_test::body_of;
using sessions_test::bytes_of;
using sessions_test::output_of;
using sessions_test::SessionService;
using testing::Reply;

// One entry of devices.json.
struct Paired {
  std::string id;
  std::string url;
  std::string capability;
  std::string name = "Peer";
  std::string kind = "laptop";
};

// The entry that names a running service.
Paired paired(const std::string& id, SessionService& peer);

// The whole file: {"schema":"qel.devices.v1","devices":[...]}.
std::string devices_file(const std::vector<Paired>& devices);

// A service with this devices.json in its state directory.
std::unique_ptr<SessionService> workspace(const std::vector<Paired>& devices,
                                          const std::vector<std::string>& extra_options = {});

// A resource monitor that lists every process of the machine every 200 ms, so the usage of any
// session is "sampled", always with "at" MONITOR_AT; written into `folder`, returns its path.
inline constexpr int MONITOR_AT = 4242;
std::filesystem::path write_every_process_monitor(const std::filesystem::path& folder);

}  // namespace qel::desktop::peers_test
