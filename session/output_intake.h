#pragma once
// The keeper's intake of the program's output: the pseudo-terminal reader appends each block to
// the history at once (readers and subscriptions see it without waiting for the screen) and
// queues it for the screen thread, which keeps the emulated screen up to date behind it.

#include <memory>
#include <span>

#include "session/keeper_state.h"

namespace qel::session {

// One block read from the pseudo-terminal: waits while the screen is too far behind, appends
// the block to the history, queues it for the screen and wakes subscriptions.
void take_output(State& state, std::span<const std::uint8_t> block);

// The end of output: every block has been taken.
void close_output(State& state);

// Resizes the history and, in the same place of the output, the screen. Called with the
// pseudo-terminal already resized and the history locked by the caller.
void resize_output(State& state, core::History& history, std::uint16_t cols, std::uint16_t rows);

// Starts the thread that applies queued output and resizes to the screen, for the life of the
// process.
void start_screen_thread(std::shared_ptr<State> state);

}  // namespace qel::session
