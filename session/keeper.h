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
  // The socket that carries the file to start as the program (a vault run's copy); the first
  // command word is then only the program's name in its arguments. Such a keeper closes its
  // /proc entries to the account's other programs before it takes the file, and keeps them
  // closed for its life: its environment holds the released secrets. The file is closed once
  // the program runs.
  std::optional<int> program_fd;
};

// Runs the keeper on the calling thread until a `stop` is answered or the finished session is
// reaped; returns success then, or the error that ended it (start-up failures, a failure of the
// listening socket). The socket file is removed on every return once it was bound. Threads the
// keeper started are still running when this returns: end the process with _exit, so that no
// static destructor runs under them. SIGPIPE must be ignored by then.
Status run_keeper(const KeeperOptions& options);

}  // namespace qel::session
