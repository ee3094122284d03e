#include "session/output_intake.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace qel::session {
namespace {

// Work applied under one hold of the screen lock: large enough to amortise the lock, small
// enough that a `screen` request waits little for it.
constexpr std::size_t kScreenBatch = 256 * 1024;
// After a backlog at least this large has been worked off, the freed blocks go back to the
// system: a keeper lives for days and should not keep a burst's peak.
constexpr std::size_t kTrimAfterBacklog = 1024 * 1024;

void apply(terminal::Screen& screen, const ScreenWork& work) {
  if (work.kind == ScreenWork::Kind::resize) {
    screen.resize(work.cols, work.rows);
  } else {
    screen.feed(work.bytes);
  }
}

}  // namespace

void take_output(State& state, std::span<const std::uint8_t> block) {
  state.screen_feed.wait_for_room();
  // Requests wait for the history lock: it is held only to append and queue, not to copy or
  // to wake anyone.
  std::vector<std::uint8_t> copy(block.begin(), block.end());
  {
    auto history = state.history.lock();
    history->append(block);
    state.screen_feed.push_output(std::move(copy));
  }
  state.screen_feed.wake();
  state.notify();
}

void close_output(State& state) {
  state.output_closed.store(true, std::memory_order_release);
  state.notify();
}

void resize_output(State& state, core::History& history, std::uint16_t cols, std::uint16_t rows) {
  state.screen_feed.push_resize(cols, rows);
  history.resize(cols, rows);
}

void start_screen_thread(std::shared_ptr<State> state) {
  std::thread([state] {
    std::size_t backlog = 0;
    while (true) {
      backlog = std::max(backlog, state->screen_feed.pending_bytes());
      auto work = state->screen_feed.take(kScreenBatch);
      try {
        auto screen = state->screen.lock();
        for (const auto& item : work) apply(*screen, item);
      } catch (...) {
        // Out of memory in the emulator: the screen misses this work, but requests waiting
        // for it and the reader must not wait for ever.
      }
      state->screen_feed.applied(work);
      work.clear();
      work.shrink_to_fit();
      if (backlog >= kTrimAfterBacklog && state->screen_feed.pending_bytes() == 0) {
        ::malloc_trim(0);
        backlog = 0;
      }
    }
  }).detach();
}

}  // namespace qel::session
