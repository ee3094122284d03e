#pragma once
// How connections come in. A few accept loops, on the I/O threads, empty the listening socket's
// queue in batches and hand what they take to the admission threads, which tell the peers apart and
// give each connection its place among its peer's, or close it at once with a reset when its peer
// holds its share or cannot be told. Admitted connections are handed on to be served. The loops
// take no connection onto the last descriptors of the limit (see connection_limits.h): they wait,
// as when none is free, and the connections wait in the listener's queue.

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/http/admission_queue.h"
#include "desktop/http/connection_limits.h"
#include "desktop/http/peer.h"
#include "desktop/http/peer_places.h"
#include "protocol/result.h"

namespace qel::desktop {

class ConnectionAdmission {
 public:
  // Threads that admit connections, so that the service takes them faster than one peer's
  // program opens them, on a busy machine too.
  static constexpr std::size_t THREADS = 4;

  // Serves an admitted connection: its socket, on a strand of the I/O context, its peer, and its
  // place among its peer's connections. Called on an admission thread.
  using Serve =
      std::function<void(boost::asio::ip::tcp::socket socket, Peer peer, PeerPlaces::Place place)>;

  // Called on an admission thread after each batch, once what admitting it took is freed.
  using Admitted = std::function<void()>;

  // Admission ends before `io` does.
  ConnectionAdmission(boost::asio::io_context& io, Serve serve, Admitted admitted = nullptr);
  ConnectionAdmission(const ConnectionAdmission&) = delete;
  ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

  // Adopts the bound, listening TCP socket; once.
  Status adopt(int listener_fd);
  // The listening socket, or -1 when none was adopted or it is closed.
  int listener();
  // Starts taking connections on the I/O context.
  void start();
  void close_listener();
  // What ended serving: a listener that failed for good, which also stopped the I/O context.
  std::optional<Error> failure();

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> admissions_catch_up();
  void admit(PeerLookup& lookup, std::vector<int>& connections);
  void admit(int fd, const Peer* peer);

  boost::asio::io_context& io_;
  const Serve serve_;
  const Admitted admitted_;
  const uid_t own_account_ = ::geteuid();
  const ConnectionLimits limits_ = connection_limits_of_this_process();
  PeerPlaces connections_{limits_.peers};
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp listener_protocol_ = boost::asio::ip::tcp::v4();
  std::mutex failure_mutex_;
  std::optional<Error> failure_;
  // One for each admission thread, open for the service's life.
  std::array<PeerLookup, THREADS> lookups_;
  // Last: its threads end before anything they use goes.
  AdmissionQueue admissions_;
};

}  // namespace qel::desktop
