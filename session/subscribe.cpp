/*
 * Moves one cursor through the session's history: a frame with data is written at once, and with
 * nothing to send the loop sleeps until the change counter moves or a heartbeat is due. The frame
 * that reports the exit goes out only when a read finds no data in a finished session, so output
 * still waiting is sent first.
 */
#include "session/subscribe.h"

#include <algorithm>

#include "protocol/frame.h"
#include "session/dispatch.h"
#include "session/settings.h"
#include "session/unix_socket.h"

namespace qel::session {
namespace {

bool write_frame(int fd, const protocol::Response& response) {
  return protocol::write_message(fd, response, deadline_in(kSubscriptionWriteTimeout)).ok();
}

}  // namespace

void subscribe(State& state, int fd, std::uint64_t after,
               std::atomic<std::uint64_t>& last_contact) {
  const auto interval = bounded_ms(std::max(heartbeat_ms(), kMinHeartbeatMs));
  (void)set_timeouts(fd, std::chrono::milliseconds(0), kSubscriptionWriteTimeout);

  std::uint64_t cursor = after;
  // Counted from the last frame written, so that wake-ups without data (resizes, the child's
  // exit while output is still open) cannot postpone the heartbeat for ever.
  auto next_heartbeat = Clock::now() + interval;
  while (true) {
    // Taken before the state and the history are read: a change that comes after this makes the
    // counter differ from `seen`, so the wait below ends at once. Taken after them, it could hide
    // that change until the next heartbeat.
    std::uint64_t seen = *state.changes.lock();
    bool finished = state.finished();
    auto frame = state.history.lock()->read_frame(cursor, kReadSize);
    if (!frame) {
      (void)write_frame(fd, error_response(frame.message()));
      return;
    }
    bool empty = frame->chunk.data.empty();
    if (!empty || finished) {
      // Saved now because the frame is moved from on the next line.
      std::uint64_t next = frame->chunk.next;
      if (!write_frame(fd, state.frame(std::move(frame).value(), finished && empty))) return;
      if (empty) return;
      cursor = next;
      last_contact.store(state.now_ms(), std::memory_order_release);
      next_heartbeat = Clock::now() + interval;
      continue;
    }
    bool changed;
    {
      auto counter = state.changes.lock();
      changed = state.changed.wait_until(counter.lock(), next_heartbeat,
                                         [&] { return *counter != seen; });
    }
    if (changed) continue;
    if (!write_frame(fd, state.frame(std::move(frame).value(), false))) return;
    next_heartbeat = Clock::now() + interval;
  }
}

}  // namespace qel::session
