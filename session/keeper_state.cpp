/*
 * Builds the record that a keeper's threads share, and derives from it the elapsed times, the
 * finished state and the frame responses. Times use the steady clock, so setting the system clock
 * does not disturb them.
 */
#include "session/keeper_state.h"

namespace qel::session {

State::State(int master_fd, std::optional<std::uint32_t> child_pid, std::string incarnation_hex,
             std::size_t screen_backlog)
    : incarnation(std::move(incarnation_hex)),
      pid(child_pid),
      started(Clock::now()),
      controls(Controls{core::Inputs{}, core::Controller{}, Clock::now(), PtyMaster(master_fd)}),
      writer(master_fd),
      history(core::History::with_geometry(kHistoryCapacity, terminal::Screen::kDefaultColumns,
                                           terminal::Screen::kDefaultRows)),
      changes(0),
      screen_feed(screen_backlog) {}

std::uint64_t State::now_ms() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

// Takes the controls themselves, so a caller already holding their lock need not take it again.
// Fractions are dropped: 1.9 seconds count as 1.
std::uint64_t State::control_seconds(const Controls& controls) {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - controls.started);
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

// Different threads set the two flags, in either order: a background job can keep the terminal
// open after the child has exited.
bool State::finished() const {
  return exited.load(std::memory_order_acquire) && output_closed.load(std::memory_order_acquire);
}

void State::notify() {
  {
    // Counting under the lock keeps a subscription from missing a change between its check and its
    // wait. The lock is dropped before waking, so woken threads do not block on it.
    auto counter = changes.lock();
    ++*counter;
  }
  changed.notify_all();
}

protocol::Response State::frame(core::Frame frame, bool is_finished) const {
  protocol::response::Frame response;
  response.start = frame.chunk.start;
  response.next = frame.chunk.next;
  response.gap = frame.chunk.gap;
  response.data = std::move(frame.chunk.data);
  response.exited = is_finished;
  response.cols = frame.geometry.cols;
  response.rows = frame.geometry.rows;
  response.geometry_epoch = frame.geometry.epoch;
  response.incarnation = incarnation;
  return response;
}

protocol::Response error_response(std::string message) {
  return protocol::response::Error{std::move(message)};
}

}  // namespace qel::session
