#pragma once
// The HTTP/1.1 and WebSocket server of the desktop service: an async server over one
// listening socket, running handlers on the elastic blocking pool and WebSocket handlers on
// threads of their own, of which only a few dozen of one peer may wait for their peer to prove
// the capability. Peers other than the service's own account may hold only a share of the
// descriptors open; where they hold all of theirs together, one below an even share takes a place
// from the peer that holds the most. Every request passes the boundary before routing and before
// any body byte is read; a route's body limit is checked against Content-Length before reading.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/http/http.h"
#include "protocol/result.h"

namespace qel::desktop {

class Server {
 public:
  // `app` is only handed to the handlers; the boundary admits requests for `url` that carry
  // `capability`.
  Server(App& app, std::string url, std::string capability, std::vector<Route> routes,
         std::filesystem::path assets);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adopts the bound, listening TCP socket, which shares its port with no other.
  Status listen_on(int listener_fd);
  // Registers SIGTERM and SIGINT: either ends run().
  Status stop_on_signals();
  // Runs once serving has ended, before the wait for blocking work still running: it ends work
  // that would otherwise hold the stop for minutes (a running speech engine).
  void before_drain(std::function<void()> hook);
  // Serves until stop(), a registered signal, or a failure of the listener (an error). The
  // listener is then closed and the accepted connections shut down, before anything waits;
  // blocking work already running finishes before it returns.
  Status run();
  // From any thread.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Threads that serve for as long as the service runs: those of its I/O and those that admit
// connections.
std::size_t serving_threads();

}  // namespace qel::desktop
