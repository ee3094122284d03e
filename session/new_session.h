#pragma once
// Session creation, the body of `qel-terminal new`: picks or checks the id, clears the socket
// of a dead keeper, opens the log, writes the recipe, starts the keeper detached in a session
// of its own and waits until it answers `status`.

#include <optional>
#include <string>
#include <vector>

#include "protocol/result.h"

namespace qel::session {

inline constexpr std::string_view kBadSessionIdOption = "a session id is 32 hex characters";
inline constexpr std::string_view kBadCwd = "--cwd must be an existing absolute directory";
inline constexpr std::string_view kStartupTimedOut = "keeper startup timed out";

struct NewSession {
  std::string state_dir;             // accepted by secure_dir
  std::string recipe_dir;            // where the recipe goes: the state directory's lasting one
  std::vector<std::string> command;  // at least one word
  std::optional<std::string> id;     // --id
  std::optional<std::string> cwd;    // --cwd, exactly as given
  // --holds-secrets: `new` closes its /proc entries first, and the keeper is told the same
  bool holds_secrets = false;
};

// Returns the id of the session whose keeper now answers.
Result<std::string> spawn(const NewSession& request);

}  // namespace qel::session
