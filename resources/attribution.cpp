/*
 * Decides which group a process is shown under and sums processes into those groups. A project
 * root, as found by walking up from the working directory, goes into attribute, which classifies
 * the process, adds service and port findings and writes the result back into it. Aggregate then
 * relies on the group id, name and kind being filled in, so it has to run after attribute.
 */
#include "resources/attribution.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "resources/text.h"

namespace qel::resources {
namespace {

// Text shorter than the prefix simply compares unequal; compare clamps the length and does not
// throw.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Returns the whole path unchanged, and matches an Applications folder at any depth, such as
// "/Users/u/Applications/".
std::optional<std::string> application_executable(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  if (starts_with(*path, "/Applications/") || starts_with(*path, "/System/Applications/") ||
      path->find("/Applications/") != std::string::npos) {
    return path;
  }
  return std::nullopt;
}

// At least three levels below a users' folder: "/home/u/a/b" splits into five parts.
bool shared_directory(const std::string& cwd) {
  if (cwd == "/" || cwd == "/var/empty") return false;
  if (!starts_with(cwd, "/Users/") && !starts_with(cwd, "/home/")) return false;
  // "/home/u/a" has three slashes, gives 4 and is refused, so a folder directly inside a home does
  // not become a group.
  return std::count(cwd.begin(), cwd.end(), '/') + 1 > 4;
}

void sort_unique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

Classification classify(const std::optional<std::string>& application,
                        const std::optional<std::string>& project_root,
                        const std::optional<std::string>& cwd, const std::string& name) {
  if (application) {
    // The first ".app/" wins, so a helper in a nested bundle joins the outer one:
    // "/Applications/A.app/Contents/B.app/x" gives bundle "/Applications/A.app" and title "A".
    if (auto app = application->find(".app/"); app != std::string::npos) {
      std::string bundle = application->substr(0, app + 4);
      std::string title(last_component(bundle));
      while (title.size() >= 4 && title.compare(title.size() - 4, 4, ".app") == 0) {
        title.resize(title.size() - 4);
      }
      return {"app:" + bundle, title, "Application", "Executable belongs to " + bundle};
    }
  }
  if (project_root) {
    return {"project:" + *project_root, std::string(last_component(*project_root)), "Project",
            "Working directory is inside Git project " + *project_root};
  }
  if (cwd && shared_directory(*cwd)) {
    return {"directory:" + *cwd, std::string(last_component(*cwd)), "Directory",
            "Shared working directory " + *cwd + "; project ownership unconfirmed"};
  }
  // A provisional answer: attribute may replace it with a service, or replace its id with the full
  // executable path.
  return {"executable:" + application.value_or(name), name, "Process",
          "Grouped by executable only; ownership unconfirmed"};
}

std::optional<std::string> project(const std::string& cwd, const std::optional<std::string>& home) {
  std::string directory = cwd;
  for (int level = 0; level < 16; ++level) {
    // Tested before looking for ".git", so a repository kept in the home folder itself does not
    // claim everything beneath it.
    if (home && directory == *home) return std::nullopt;
    if (directory == "/opt/homebrew" || directory == "/usr/local/Homebrew") return std::nullopt;
    struct stat status {};
    std::string git = directory == "/" ? "/.git" : directory + "/.git";
    if (::stat(git.c_str(), &status) == 0) return lossy_utf8(directory);
    auto slash = directory.rfind('/');
    // The root is left only after its own ".git" was looked for. A relative path without a slash
    // has no parent to try and ends the walk too.
    if (slash == std::string::npos || directory == "/") return std::nullopt;
    // For "/srv" the slash is at 0 and substr would give an empty string, so the root is written
    // out.
    directory = slash == 0 ? "/" : directory.substr(0, slash);
  }
  return std::nullopt;
}

void attribute(Process& process, std::uint64_t start_ticks,
               const std::optional<std::string>& project_root, const Discovered& discovered) {
  auto application = application_executable(process.executable);
  auto group = classify(application, project_root, process.cwd, process.name);

  auto known = discovered.start_ticks.find(process.pid);
  // A process id can be reused, so the start ticks must match as well before any finding is
  // applied to this process.
  bool trusted = known != discovered.start_ticks.end() && known->second == start_ticks;
  // Cleared first, so findings from an earlier call do not outlive a discovery that no longer
  // matches.
  process.service.reset();
  process.ports.clear();
  if (trusted) {
    for (const auto& job : discovered.services) {
      if (job.pid == process.pid) {
        process.service = job.label;
        break;
      }
    }
    if (auto ports = discovered.ports.find(process.pid); ports != discovered.ports.end()) {
      process.ports = ports->second;
    }
  }
  // Only the fallback kind gives way to a service. A process in an application, project or
  // directory group keeps that group, though its service field is still set.
  if (group.kind == "Process") {
    if (process.service) {
      group = {"service:" + *process.service, *process.service, "Service",
               "PID matches a job in this login session's systemd user manager"};
    } else if (process.executable) {
      // The path keeps apart programs with the same name in different folders; the displayed name
      // stays short.
      group.group_id = "executable:" + *process.executable;
    }
  }
  process.group_id = std::move(group.group_id);
  process.group_name = std::move(group.group_name);
  process.kind = std::move(group.kind);
  process.evidence = std::move(group.evidence);
}

std::vector<Group> aggregate(const std::vector<Process>& processes) {
  std::vector<Group> groups;
  // Maps a group id to a position rather than a pointer, because push_back may move the groups.
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& process : processes) {
    auto [at, added] = index.try_emplace(process.group_id, groups.size());
    // Name and kind come from the first process seen with this id.
    if (added) {
      groups.push_back({.id = process.group_id, .name = process.group_name, .kind = process.kind});
    }
    Group& group = groups[at->second];
    group.count += 1;
    group.cpu += process.cpu;
    group.resident += process.resident;
    // A missing footprint adds nothing to the sum; measured counts the processes that had one, so
    // a partial total can be recognised.
    if (process.footprint) {
      group.footprint += *process.footprint;
      group.measured += 1;
    }
    group.ports.insert(group.ports.end(), process.ports.begin(), process.ports.end());
  }
  // Processes in one group may list the same port, so duplicates are dropped once all lists are
  // joined.
  for (auto& group : groups) sort_unique(group.ports);
  // Ids are distinct here, so the tie-break gives one fixed order even though std::sort is not
  // stable.
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.footprint != b.footprint) return a.footprint > b.footprint;
    return a.id < b.id;
  });
  return groups;
}

}  // namespace qel::resources
