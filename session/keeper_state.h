#pragma once
// What the threads of one keeper share: one State record, built once at start-up and never torn
// down, and the three atomic values beside it.
//
// Lock order for a thread that holds more than one: writer (only ever try-locked), then
// controls, then presence; controls before screen before history. `changes` is taken alone. No
// lock but the writer is held while bytes go to the pseudo-terminal, and none while a response
// goes to a socket. The screen feed's own mutex is taken last and never held while waiting for
// another lock; nobody holds the screen and the history at once any more.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>

#include "core/controller.h"
#include "core/history.h"
#include "core/inputs.h"
#include "core/presence.h"
#include "protocol/types.h"
#include "session/locked.h"
#include "session/pty.h"
#include "session/screen_feed.h"
#include "terminal/screen.h"

namespace qel::session {

inline constexpr std::size_t kHistoryCapacity = 1024 * 1024;

using Clock = std::chrono::steady_clock;

// Typing control, send bookkeeping and the master for resizing, behind State::controls.
struct Controls {
  core::Inputs inputs;
  core::Controller controller;
  Clock::time_point started;  // the clock of handoff tickets
  PtyMaster master;
};

struct State {
  // `master_fd` stays open for the keeper's life; `incarnation` is 32 lower-case hex digits;
  // `screen_backlog` is how far (in bytes) the screen may fall behind the reader.
  State(int master_fd, std::optional<std::uint32_t> child_pid, std::string incarnation,
        std::size_t screen_backlog = ScreenFeed::kDefaultLimit);

  const std::string incarnation;
  const std::optional<std::uint32_t> pid;
  const Clock::time_point started;
  Locked<Controls> controls;
  Locked<PtyWriter> writer;
  std::condition_variable backlogged;  // with the writer's lock: a backlog waits to be written
  Locked<core::History> history;
  Locked<std::uint64_t> changes;  // bumped by notify; subscriptions wait on `changed`
  std::condition_variable changed;
  Locked<terminal::Screen> screen;  // kept up to date by the screen thread, behind the history
  ScreenFeed screen_feed;           // output and resizes on their way to the screen
  Locked<core::Presence> presence;
  std::atomic<bool> exited{false};         // the child has been waited for
  std::atomic<bool> output_closed{false};  // the pseudo-terminal reader has stopped

  // Milliseconds since `started`.
  std::uint64_t now_ms() const;
  // Whole seconds since the controls were built.
  static std::uint64_t control_seconds(const Controls& controls);
  // The child has exited and all its output has been read.
  bool finished() const;
  // Bumps the change counter and wakes every subscription.
  void notify();
  // A `frame` response of a history frame.
  protocol::Response frame(core::Frame frame, bool finished) const;
};

// Shared beside the State by the accept loop, the connection threads and the reaper.
struct Lifecycle {
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> connections{0};
  std::atomic<std::uint64_t> last_contact{0};  // keeper milliseconds of the latest contact
};

// An `error` response.
protocol::Response error_response(std::string message);

}  // namespace qel::session
