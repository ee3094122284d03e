/*
 * Turns the text of the bundle's information document into a record and works out the program and
 * resource folders from the executable's path; bad input leaves fields empty instead of failing.
 */
#include "app/logic/bundle.h"

#include <nlohmann/json.hpp>

namespace qel::app {
namespace {

std::optional<std::string> string_value(const nlohmann::json& document, const char* key) {
  const auto found = document.find(key);
  if (found == document.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

BundleInfo parse_bundle_info(std::string_view text) {
  BundleInfo info;
  // Parsing without exceptions yields a discarded value for bad text, which the next check
  // catches.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return info;
  info.identifier = string_value(document, "CFBundleIdentifier");
  info.workspace_config = string_value(document, "QELWorkspaceConfig");
  // lab() looks at the identifier, so that has to be read first.
  if (info.lab()) {
    info.lab_state_directory = string_value(document, "QELLabStateDirectory");
    const auto allow = document.find("QELLabAllowCreate");
    info.lab_allow_create = allow != document.end() && allow->is_boolean() && allow->get<bool>();
  }
  return info;
}

// For /opt/q/bin/app the resources are looked for in /opt/q/share/qel-terminal.
BundleFolders bundle_folders(const std::filesystem::path& executable) {
  BundleFolders folders;
  folders.executables = executable.parent_path();
  const auto resources = folders.executables.parent_path() / "share" / "qel-terminal";
  std::error_code error;
  if (std::filesystem::is_directory(resources, error)) folders.resources = resources;
  return folders;
}

}  // namespace qel::app
