#pragma once
// The application's bundle on Linux: the folder of the running executable holds the programs;
// the resource folder "<exe dir>/../share/qel-terminal" holds "web/" and "Info.json", a JSON
// object with the Info.plist key names in which a value of another type counts as absent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::app {

// Bundle identifiers that begin with this prefix are lab builds.
inline constexpr std::string_view LAB_PREFIX = "org.qel.lab.";

struct BundleInfo {
  std::optional<std::string> identifier;        // "CFBundleIdentifier"
  std::optional<std::string> workspace_config;  // "QELWorkspaceConfig"
  std::optional<std::string> lab_state_directory;  // "QELLabStateDirectory"
  bool lab_allow_create = false;                // "QELLabAllowCreate" is the Boolean true

  bool lab() const { return identifier && identifier->rfind(LAB_PREFIX, 0) == 0; }
};

// Reads the keys from Info.json's text; an unreadable document gives an empty record.
// Ordinary builds never read the lab keys.
BundleInfo parse_bundle_info(std::string_view text);

struct BundleFolders {
  std::filesystem::path executables;
  std::optional<std::filesystem::path> resources;  // absent when the folder is missing
};

// From the path of the running executable.
BundleFolders bundle_folders(const std::filesystem::path& executable);

}  // namespace qel::app
