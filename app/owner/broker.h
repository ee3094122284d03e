#pragma once
// The gated broker's launch from the helper's `setup` answer: the answer's checks (absolute
// paths, a loopback http endpoint with a port and nothing else) and the program, arguments and
// environment the broker is started with.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/owner/helper_process.h"

namespace qel::app::owner {

inline constexpr std::string_view TEXT_BROKER_INVALID =
    "Invalid gated broker setup. Nothing launched.";
inline constexpr std::string_view TEXT_BROKER_STARTING =
    "Gated broker starting. Refresh status, then pair the extension.";
inline constexpr std::string_view TEXT_BROKER_LAUNCH_FAILED =
    "Could not start bundled gated broker. Existing browser connections are unchanged.";
inline constexpr std::string_view TEXT_BROKER_STOPPED =
    "Gated broker stopped or could not start. Refresh status to inspect the configured endpoint.";

// The endpoint's address for QEL_VESK_ADDR ("127.0.0.1:7434", "[::1]:7434"), when the
// endpoint is an http URL on a loopback host with a port, no user, password, query or
// fragment, and a path of "" or "/".
std::optional<std::string> broker_address(const std::string& endpoint);

// The broker's launch, or nothing when the answer fails a check. `owner_home` absent removes
// an inherited BN_HOME.
std::optional<HelperLaunch> broker_launch(const nlohmann::json& setup,
                                          const std::filesystem::path& executables,
                                          const std::optional<std::string>& owner_home);

}  // namespace qel::app::owner
