#pragma once
// How the desktop service is launched: its program, its arguments in their fixed order, and
// the title a lab build shows before the launch (or the title that ends start-up instead).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/logic/bundle.h"

namespace qel::app {

inline constexpr std::string_view TITLE = "QEL Terminal";
inline constexpr std::string_view TITLE_CONFIGURATION_UNAVAILABLE =
    "QEL Terminal \u2014 workspace configuration unavailable";
inline constexpr std::string_view TITLE_SHARED_VIEW = "QEL Terminal \u2014 shared session view";
inline constexpr std::string_view TITLE_LAB_ISOLATED = "QEL Terminal Lab \u2014 isolated sessions";
inline constexpr std::string_view TITLE_LAB_NO_RUNTIME =
    "QEL Terminal Lab \u2014 cannot create private runtime";
inline constexpr std::string_view TITLE_COULD_NOT_START =
    "QEL Terminal \u2014 could not start local service";
inline constexpr std::string_view TITLE_SERVICE_STOPPED =
    "QEL Terminal \u2014 service stopped; reopen the app";
inline constexpr std::string_view TITLE_WAITING =
    "QEL Terminal \u2014 waiting for the workspace service";
inline constexpr std::string_view TITLE_WAITING_PREFIX = "QEL Terminal \u2014 waiting";

struct LaunchPlan {
  std::filesystem::path program;
  std::vector<std::string> arguments;      // without the program itself
  std::optional<std::string> title_before;  // a lab title, set before the launch
  std::optional<std::string> refusal;       // set: do not launch, show this title instead
};

// `make_private_directory` makes a fresh directory from the template and returns its path,
// or nothing when that fails (mkdtemp in the application).
LaunchPlan plan_launch(
    const BundleInfo& info, const BundleFolders& folders, const std::string& host_name,
    const std::function<std::optional<std::string>(const std::string& pattern)>& make_private_directory);

}  // namespace qel::app
