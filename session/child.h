#pragma once
// The session's program on the slave side of a new pseudo-terminal.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"
#include "session/unix_socket.h"

namespace qel::session {

// Variables of the terminal or agent that launched the session, which must not leak into the
// session's program: a few prefixes and names, compared byte for byte.
bool launcher_session_var(std::string_view name);

// The keeper's environment ("NAME=value" entries) without launcher variables, with TERM,
// TERM_PROGRAM and TERM_PROGRAM_VERSION set. A name that is not valid UTF-8 is kept.
std::vector<std::string> child_environment(const std::vector<std::string>& keeper_environment);

// The process environment as "NAME=value" entries.
std::vector<std::string> current_environment();

struct ChildSpec {
  std::vector<std::string> command;  // program, then its arguments; at least one word
  std::optional<std::string> cwd;
  std::vector<std::string> environment;
  unsigned short cols = 80;
  unsigned short rows = 24;
};

struct Child {
  pid_t pid = -1;
  Fd master;  // blocking, close-on-exec; read and written by the keeper
};

// Opens a pseudo-terminal and runs the program on its slave side in a new session whose
// controlling terminal it is. The child gets default signal dispositions, an empty signal mask
// and no descriptor but 0, 1 and 2; the keeper's slave handle is closed before this returns.
// A program that cannot be found or started is an error here (and the child is reaped).
// Call it before any other thread runs: it forks.
Result<Child> spawn_child(const ChildSpec& spec);

}  // namespace qel::session
