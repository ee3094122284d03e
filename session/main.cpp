// qel-terminal: the session host's command line, and the keeper of one session (the hidden
// subcommand `keeper`, which `new` starts detached).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "session/attach.h"
#include "session/command_line.h"
#include "session/commands.h"
#include "session/handoff.h"
#include "session/keeper.h"
#include "session/new_session.h"
#include "session/state_dir.h"
#include "session/stop_command.h"
#include "protocol/state_places.h"

namespace {

using namespace qel::session;

// Ends without static destructors: a keeper's threads are still running when it returns.
[[noreturn]] void finish(int status) {
  // `_exit` skips the flush that a normal exit does, so output still buffered in stdio would be
  // lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// Visitor for the parsed command: `std::visit` picks the overload by the type the variant holds,
// so a command type with no overload here fails to compile. It keeps only a reference to the state
// directory, which must outlive the visit.
struct Run {
  const std::string& state_dir;

  qel::Status operator()(const command::New& request) const {
    // The recipe outlives a restart of the machine, which the state directory may not.
    const std::string recipe_dir = qel::lasting_dir_for(state_dir);
    // When both names are the same directory, `main` has already put it through `secure_dir`, so
    // nothing more is made.
    if (recipe_dir != state_dir) QEL_TRY(qel::make_private_dir(recipe_dir));
    auto id = spawn(NewSession{state_dir, recipe_dir, request.words, request.id, request.cwd,
                               request.holds_secrets});
    if (!id) return id.error();
    // Reached only once the new keeper has answered, so a caller that reads the id can use it at
    // once.
    std::printf("%s\n", id->c_str());
    return {};
  }
  qel::Status operator()(const command::List&) const {
    return list_sessions(state_dir, stdout, stderr);
  }
  qel::Status operator()(const command::Status& request) const {
    return call_and_print(state_dir, request.id, qel::protocol::op::Status{}, stdout);
  }
  qel::Status operator()(const command::Read& request) const {
    return call_and_print(state_dir, request.id, qel::protocol::op::Read{request.after}, stdout);
  }
  qel::Status operator()(const command::Attach& request) const {
    return attach(state_dir, request.id, request.takeover, request.handoff_file);
  }
  qel::Status operator()(const command::Handoff& request) const {
    return offer_handoff(state_dir, request.id, request.node_id, request.qr, request.takeover,
                         stdout);
  }
  qel::Status operator()(const command::Stop& request) const {
    return stop_session(state_dir, request.id, stdout);
  }
  qel::Status operator()(const command::Keeper& request) const {
    return run_keeper(
        KeeperOptions{state_dir, request.id, request.words, request.cwd, request.holds_secrets});
  }
};

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  // The parser settled the outcome itself; this ends before the state directory is touched.
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    finish(exit->status);
  }
  const Cli& cli = std::get<Cli>(parsed);
  std::string state_dir = cli.state_dir.value_or(default_state_dir());
  qel::Status status = secure_dir(state_dir);
  // A status tests true on success, so no command runs on a directory that `secure_dir` turned
  // down, and either failure reaches the same report below.
  if (status) status = std::visit(Run{state_dir}, cli.command);
  if (!status) {
    std::fputs(failure_report(status.error()).c_str(), stderr);
    finish(1);
  }
  finish(0);
}
