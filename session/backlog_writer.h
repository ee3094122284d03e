#pragma once
// The keeper's thread that writes what an input left in the writer's backlog while the program
// reads, when no later input comes to write it.

#include <memory>

#include "session/keeper_state.h"

namespace qel::session {

// Runs for the keeper's life; `master` is the pseudo-terminal's non-blocking master.
void start_backlog_writer(std::shared_ptr<State> state, int master);

}  // namespace qel::session
