#pragma once
// The start-up body of qel-terminal-desktop: checks its environment in a fixed order, decides
// the capability, restores sessions, binds, starts the feeds, builds the service state and the
// router, prints the address line and serves until SIGTERM or Ctrl-C.

#include "desktop/args.h"
#include "protocol/result.h"

namespace qel::desktop {

// Returns when serving ends (success after SIGTERM or SIGINT) or a step fails (its message).
// Nothing printed before the address line is undone on failure.
Status run_service(const Args& args);

// The capability of a --capability-file: its trimmed content, 64 hex digits kept as written.
Result<std::string> read_capability_file(const std::filesystem::path& file);

}  // namespace qel::desktop
