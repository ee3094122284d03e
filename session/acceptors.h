#pragma once
// The threads that take a keeper's connections. Each thread accepts a connection and serves
// it itself, so a round trip costs the keeper one wake-up (the thread blocked in accept), not
// two (an accept loop, then a thread it hands the connection to). A thread that has served its
// connection goes back to accept; while every thread is busy and the limit allows, a new one is
// started, so one thread is always waiting in accept: a connection over the keeper's limit is
// still closed at once.

#include <cstddef>
#include <functional>

#include "protocol/result.h"
#include "session/unix_socket.h"

namespace qel::session {

enum class Admission {
  serve,  // serve the connection
  close,  // close it unanswered (over the limit)
  stop,   // close it and end: the keeper stops
};

struct AcceptHooks {
  // Every accepted connection, before anything is read from it.
  std::function<Admission()> admit;
  // Serves one admitted connection; runs on the thread that accepted it.
  std::function<void(Fd)> serve;
};

// Accepts on `listener` with up to `max_threads` threads until `admit` answers stop (success)
// or accept fails in a way that waiting cannot mend (that error). Returns on the calling
// thread; the threads it started are never joined and end with the process.
Status run_acceptors(int listener, AcceptHooks hooks, std::size_t max_threads);

}  // namespace qel::session
