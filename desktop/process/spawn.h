#pragma once
// Starting outside programs from the service. Every child closes all descriptors above 2 and
// starts with default signal dispositions and an empty signal mask, so nothing of the service
// (listener, connections, pipes of other children, locks) outlives it in a keeper.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/result.h"

namespace qel::desktop {

enum class Stdio { inherit, null, pipe };

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path, used as given
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  std::optional<std::filesystem::path> cwd;
  // The child's whole environment ("NAME=value" each); the service's own when absent. Built as
  // an array of its own, never by changing the service's environment.
  const std::vector<std::string>* environment = nullptr;
  // The child leads a new process group (its id is the child's pid), so that it can be
  // killed together with whatever it started.
  bool own_process_group = false;
};

// The parent's ends of the pipes asked for (close-on-exec), -1 for the others.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Fails with the system's error text (a missing program: "No such file or directory").
Result<Child> spawn(const SpawnOptions& options);

// Waits for that child alone; its wait status, or -1.
int wait_child(pid_t pid);

}  // namespace qel::desktop
