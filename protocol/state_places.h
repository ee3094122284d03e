#pragma once
// Where the two programs keep a user's files. The state directory holds what lives only as long
// as the machine runs: the sessions' sockets and logs, by default in
// `/tmp/qel-terminal-<effective uid>`, which a boot empties. What must outlive a restart (the
// workspace's stores, the session recipes, labels, the interface state, the paired devices and
// external hosts) lives beside it in the lasting directory: for the default state directory
// `$XDG_STATE_HOME/qel-terminal` (`~/.local/state/qel-terminal`); for any other state directory
// that directory itself, so that a chosen folder keeps everything in it. The session host and
// the service share this rule, so that both find a recipe in the same place.

#include <optional>
#include <string>

#include "protocol/result.h"

namespace qel {

// "/tmp/qel-terminal-<effective uid>".
std::string default_state_dir();

// `$XDG_STATE_HOME/qel-terminal` when that variable holds an absolute path, otherwise
// `<home>/.local/state/qel-terminal` with `HOME` (or the account's home when it is unset or not
// absolute); nothing when no home is known.
std::optional<std::string> default_lasting_dir();

// The lasting directory that goes with a state directory: the default one for the default state
// directory (named as `default_state_dir` gives it), the state directory itself otherwise or when
// no home is known.
std::string lasting_dir_for(const std::string& state_dir);

// Creates the directory with mode 0700 where it is missing, its missing parents too, and then
// accepts it only when it is a real directory (not a symbolic link) owned by the effective user
// with no group or other permission bits ("Unsafe state directory <path>" otherwise). An existing
// directory is never changed.
Status make_private_dir(const std::string& path);

}  // namespace qel
