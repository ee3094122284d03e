#pragma once
// The keeper: the detached process that owns one session's pseudo-terminal and program, keeps
// its output and screen, and answers the wire protocol on `<state_dir>/<id>.sock`.

#include <optional>
#include <string>
#include <vector>

#include "protocol/result.h"

namespace qel::session {

inline constexpr unsigned kMaxConnections = 32;

struct KeeperOptions {
  std::string state_dir;             // absolute; checked with secure_dir by the caller
  std::string id;                    // 32 hexadecimal digits
  std::vector<std::string> command;  // program and arguments, at least one word
  std::optional<std::string> cwd;    // the child's working directory when given
  // A vault run's keeper, whose environment holds the released secrets, closes its /proc
  // entries to the account's other programs for its life (see protocol/not_dumpable.h); its
  // program is dumpable again.
  bool holds_secrets = false;
};

// Runs the keeper on the calling thread until a `stop` is answered or the finished session is
// reaped; returns success then, or the error that ended it (start-up failures, a failure of the
// listening socket). The socket file is removed on every return once it was bound. Threads the
// keeper started are still running when this returns: end the process with _exit, so that no
// static destructor runs under them. SIGPIPE must be ignored by then.
Status run_keeper(const KeeperOptions& options);

}  // namespace qel::session
