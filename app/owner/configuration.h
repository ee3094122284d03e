#pragma once
// The owner configuration `config.json`: where it lies, the checks it must pass before every
// helper launch (made on the opened file, so a path swapped between check and read gains
// nothing), the owner Brannic home read from it, and the one-time setup that writes it.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace qel::app::owner {

inline constexpr std::size_t CONFIGURATION_LIMIT = 65'536;
inline constexpr std::string_view PREVIEW_NAMESPACE = "browser-owner-preview";

inline constexpr std::string_view TEXT_PREVIEW_REQUIRED =
    "Preview owner configuration is required.";
inline constexpr std::string_view TEXT_NOT_PRIVATE =
    "Owner configuration must be a private file owned by you.";
inline constexpr std::string_view TEXT_INVALID =
    "Invalid owner configuration or unsafe preview namespace.";
inline constexpr std::string_view TEXT_MANAGED =
    "This preview or managed app uses its explicit private owner configuration.";
inline constexpr std::string_view TEXT_EXISTS =
    "Owner configuration already exists. Refresh status to inspect it.";
inline constexpr std::string_view TEXT_NO_BN =
    "Install the existing Brannic bn CLI before setting up browser authority.";
inline constexpr std::string_view TEXT_UNSAFE_FOLDER = "Unsafe owner directory.";
inline constexpr std::string_view TEXT_NOT_CREATED =
    "Owner configuration was not created; it may already exist.";
inline constexpr std::string_view SETUP_FAILED_PREFIX = "Owner setup failed: ";

// What the rules read from the process and the bundle, gathered once so tests can set it.
struct OwnerEnvironment {
  std::filesystem::path home;
  std::filesystem::path data_home;                    // $XDG_DATA_HOME or <home>/.local/share
  std::optional<std::string> info_configuration;      // Info.json "QELBrowserOwnerConfig"
  bool preview = false;                               // a preview (lab) build
  std::optional<std::string> owner_bn_home_variable;  // QEL_OWNER_BN_HOME when set
  std::vector<std::filesystem::path> bn_candidates;   // where setup looks for `bn`, in order

  // From the real process: HOME, XDG_DATA_HOME, QEL_OWNER_BN_HOME.
  static OwnerEnvironment from_process(std::optional<std::string> info_configuration, bool preview);
  std::filesystem::path owner_folder() const {
    return data_home / "qel-terminal" / "browser-owner";
  }
  std::filesystem::path default_configuration() const { return owner_folder() / "config.json"; }
};

struct OwnerConfiguration {
  std::filesystem::path path;
  nlohmann::json object;
  std::string owner_home;
};

Result<std::filesystem::path> configuration_path(const OwnerEnvironment& environment);

// The checks in their order, then the owner Brannic home.
Result<OwnerConfiguration> read_configuration(const std::filesystem::path& path,
                                              const OwnerEnvironment& environment);

// Resolution and checks together, as each helper launch does them.
Result<OwnerConfiguration> resolve_configuration(const OwnerEnvironment& environment);

// Setup before its confirmation: the `bn` client to write, or the status text that stops it.
Result<std::filesystem::path> setup_precheck(const OwnerEnvironment& environment);

// Setup after its confirmation: the private owner folder and the new file, never over an
// existing one. Errors come without the "Owner setup failed: " prefix.
Result<void> write_setup(const OwnerEnvironment& environment, const std::filesystem::path& bn);

}  // namespace qel::app::owner
