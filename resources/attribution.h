#pragma once
// Which owner group a process belongs to: an application bundle, a Git project, a shared
// working directory, a systemd user service, or failing these its executable. Each answer
// carries one sentence of evidence saying how sure it is.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "resources/model.h"

namespace qel::resources {

struct Classification {
  std::string group_id;
  std::string group_name;
  std::string kind;
  std::string evidence;
};

// First match wins: Application, Project, Directory, Process.
Classification classify(const std::optional<std::string>& application_executable,
                        const std::optional<std::string>& project_root,
                        const std::optional<std::string>& cwd, const std::string& name);

// The Git project holding `cwd`: the nearest of it and its 15 ancestors that has a ".git"
// (a folder, a file, or a link whose target exists). The walk stops, without a project, at
// `home` and at the Homebrew prefixes.
std::optional<std::string> project(const std::string& cwd, const std::optional<std::string>& home);

// What the latest discovery found, and the processes it is trusted for.
struct Discovered {
  std::vector<Service> services;
  std::map<std::uint32_t, std::vector<std::string>> ports;
  // Process id to start ticks when the discovery finished: its findings hold for a process
  // only while the same process has that id.
  std::map<std::uint32_t, std::uint64_t> start_ticks;
};

// Fills group_id, group_name, kind, evidence, service and ports of `process` from its
// executable, cwd and name (already text), its project root and the discovery.
void attribute(Process& process, std::uint64_t start_ticks,
               const std::optional<std::string>& project_root, const Discovered& discovered);

// One group per distinct group id, from processes in snapshot order; ordered by footprint
// descending, ties by id.
std::vector<Group> aggregate(const std::vector<Process>& processes);

}  // namespace qel::resources
