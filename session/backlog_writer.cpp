#include "session/backlog_writer.h"

#include <poll.h>

#include <thread>

namespace qel::session {
namespace {

// How long one wait for room lasts before the backlog is looked at again.
constexpr int kRoomWaitMs = 200;

void write_backlog(State& state, int master) {
  auto writer = state.writer.lock();
  while (true) {
    if (!writer->backlogged()) {
      state.backlogged.wait(writer.lock());
      continue;
    }
    // Waits for room with the writer free, so that an input is never held up by this wait.
    writer.lock().unlock();
    pollfd room{master, POLLOUT, 0};
    ::poll(&room, 1, kRoomWaitMs);
    writer.lock().lock();
    (void)writer->drain(Clock::now());
  }
}

}  // namespace

void start_backlog_writer(std::shared_ptr<State> state, int master) {
  std::thread([state, master] {
    try {
      write_backlog(*state, master);
    } catch (...) {
    }
  }).detach();
}

}  // namespace qel::session
