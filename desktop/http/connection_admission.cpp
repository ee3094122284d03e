#include "desktop/http/connection_admission.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/http/socket_reset.h"
#include "desktop/storage/system_error.h"

namespace qel::desktop {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Connections taken from the listener's queue in one go.
constexpr std::size_t ACCEPT_BATCH = 64;
// Loops that take them, so that the queue is emptied while one I/O thread waits for a core.
constexpr std::size_t ACCEPT_LOOPS = 4;

// Whether the client has already ended a connection that never carried a byte: nothing was
// asked, so nothing is owed, and it needs neither a place nor a look-up.
bool ended_unused(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Descriptors are handed out lowest first, so this is the one that the next accepted connection
// would take, or -1 when none is free.
int lowest_free_descriptor(int open_fd) {
  const int probe = ::fcntl(open_fd, F_DUPFD_CLOEXEC, 0);
  if (probe >= 0) ::close(probe);
  return probe;
}

bool transient_accept_error(int value) {
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM ||
         value == ECONNABORTED || value == EINTR || value == EAGAIN || value == EPROTO ||
         value == EPERM;
}

}  // namespace

ConnectionAdmission::ConnectionAdmission(asio::io_context& io, Serve serve, Admitted admitted)
    : io_(io),
      serve_(std::move(serve)),
      admitted_(std::move(admitted)),
      acceptor_(io),
      admissions_(THREADS, [this](std::size_t thread, std::vector<int>& connections) {
        admit(lookups_[thread], connections);
        if (admitted_) admitted_();
      }) {}

Status ConnectionAdmission::adopt(int listener_fd) {
  if (acceptor_.is_open()) return fail("a listener was adopted already");
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(system_error_text(errno));
  }
  ::fcntl(listener_fd, F_SETFD, FD_CLOEXEC);
  error_code error;
  listener_protocol_ = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  acceptor_.assign(listener_protocol_, listener_fd, error);
  // The accept loops take connections until the queue is empty.
  if (!error) acceptor_.non_blocking(true, error);
  if (error) return fail(system_error_text(error.value()));
  return {};
}

int ConnectionAdmission::listener() { return acceptor_.is_open() ? acceptor_.native_handle() : -1; }

void ConnectionAdmission::start() {
  for (std::size_t i = 0; i < ACCEPT_LOOPS; ++i) asio::co_spawn(io_, accept_loop(), asio::detached);
}

void ConnectionAdmission::close_listener() {
  error_code ignored;
  acceptor_.close(ignored);
}

std::optional<Error> ConnectionAdmission::failure() {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

// Empties the listener's queue in batches and hands them to the admission threads: a peer that
// keeps opening connections must not fill the queue faster than the service empties it, or the
// system drops the owner's handshakes and the owner waits for their retries.
asio::awaitable<void> ConnectionAdmission::accept_loop() {
  for (;;) {
    auto [waited] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, use_tuple);
    if (waited == asio::error::operation_aborted) co_return;
    int failure_number = waited ? waited.value() : 0;
    std::vector<int> accepted;
    while (!failure_number && accepted.size() < ACCEPT_BATCH) {
      // The last descriptors are left to the connections already taken, for their peers to be told
      // apart and their requests served: this waits as though none were free.
      const int lowest_free = lowest_free_descriptor(acceptor_.native_handle());
      if (lowest_free < 0 || static_cast<std::size_t>(lowest_free) >= limits_.connections_below) {
        failure_number = EMFILE;
        break;
      }
      // Close-on-exec from the start; spawned children also close everything above 2.
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        accepted.push_back(fd);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else {
        failure_number = errno;
      }
    }
    if (!accepted.empty()) admissions_.add(std::move(accepted));
    if (failure_number) {
      if (!transient_accept_error(failure_number)) {
        {
          std::lock_guard lock(failure_mutex_);
          failure_ = fail(system_error_text(failure_number));
        }
        io_.stop();
        co_return;
      }
      asio::steady_timer pause(io_, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
    }
    // While the admissions fall behind, they catch up before more connections are taken, so
    // that the connections waiting for theirs hold only so many descriptors. They are not turned
    // away instead: a waiting connection's peer is told only when it is admitted, so resets
    // would meet the owner's connections too, where a handshake the kernel drops is sent again.
    if (admissions_.unadmitted() >= limits_.awaiting_admission) co_await admissions_catch_up();
  }
}

asio::awaitable<void> ConnectionAdmission::admissions_catch_up() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        admissions_.when_fewer_than(limits_.awaiting_admission, [shared] {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared]() mutable { std::move (*shared)(); });
        });
      },
      asio::use_awaitable);
}

// On an admission thread. The peers decide which places the connections take; telling them may
// read the kernel's socket tables, once for all of them.
void ConnectionAdmission::admit(PeerLookup& lookup, std::vector<int>& connections) {
  std::erase_if(connections, [](int fd) {
    if (!ended_unused(fd)) return false;
    // With a reset, as a refused connection: its client keeps no closing state behind.
    close_with_reset(fd);
    return true;
  });
  std::vector<bool> told(connections.size());
  try {
    identify_peers(connections, own_account_, lookup, [&](std::size_t index, Peer peer) {
      told[index] = true;
      admit(connections[index], &peer);
    });
  } catch (...) {
  }
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (!told[i]) admit(connections[i], nullptr);
  }
}

// A connection over its peer's share (or whose peer could not be told) is closed here at once,
// so that a peer that keeps opening connections costs the I/O threads nothing.
void ConnectionAdmission::admit(int fd, const Peer* peer) {
  std::optional<PeerPlaces::Place> connection = [&]() -> std::optional<PeerPlaces::Place> {
    try {
      return peer ? connections_.enter(*peer) : std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  }();
  if (!connection) {
    close_with_reset(fd);
    return;
  }
  bool owned = false;
  try {
    tcp::socket socket(asio::make_strand(io_));
    error_code error;
    socket.assign(listener_protocol_, fd, error);
    owned = !error;
    if (!owned) {
      ::close(fd);
      return;
    }
    socket.set_option(tcp::no_delay(true), error);
    serve_(std::move(socket), *peer, std::move(*connection));
  } catch (...) {
    // Once the socket holds the descriptor, it has closed it.
    if (!owned) ::close(fd);
  }
}

}  // namespace qel::desktop
