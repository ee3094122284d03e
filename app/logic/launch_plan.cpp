/*
 * Builds the service's command line without launching anything; the one outside effect is the
 * directory made through the callback. An ordinary build gets the common arguments, and a lab
 * build adds its state directory and title between those and the name.
 */
#include "app/logic/launch_plan.h"

#include "app/logic/host_name.h"

namespace qel::app {

LaunchPlan plan_launch(
    const BundleInfo& info, const BundleFolders& folders, const std::string& host_name,
    const std::function<std::optional<std::string>(const std::string&)>& make_private_directory) {
  LaunchPlan plan;
  plan.program = folders.executables / "qel-terminal-desktop";
  // Without a resources folder, "web" is looked for beside the executables.
  const auto resources = folders.resources.value_or(folders.executables);
  plan.arguments = {"--resource-binary", (folders.executables / "qel-terminal-resources").string(),
                    "--assets", (resources / "web").string(),
                    "--session-binary", (folders.executables / "qel-terminal").string()};
  if (info.lab()) {
    if (info.lab_state_directory) {
      // A given state directory is attached to, unless creating sessions is allowed as well.
      if (!info.lab_allow_create) plan.arguments.push_back("--attach-only");
      plan.arguments.insert(plan.arguments.end(), {"--state-dir", *info.lab_state_directory});
      plan.title_before = std::string(TITLE_SHARED_VIEW);
    } else {
      const auto fresh = make_private_directory("/tmp/qel-maclab-XXXXXX");
      if (!fresh) {
        // The plan returns here with its arguments incomplete, so a caller must check `refusal`
        // before using them.
        plan.refusal = std::string(TITLE_LAB_NO_RUNTIME);
        return plan;
      }
      plan.arguments.insert(plan.arguments.end(), {"--state-dir", *fresh});
      plan.title_before = std::string(TITLE_LAB_ISOLATED);
    }
    plan.arguments.push_back("--disable-vault");
  }
  plan.arguments.insert(plan.arguments.end(),
                        {"--name", sanitised_host_name(host_name), "--kind", "laptop"});
  return plan;
}

}  // namespace qel::app
