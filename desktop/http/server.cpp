// The only translation unit that includes Beast: it compiles slowly, so everything that can
// live without it (routing, the boundary, static files, the pool) lives elsewhere.
#include "desktop/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <thread>

#include "desktop/http/admission_queue.h"
#include "desktop/http/blocking_pool.h"
#include "desktop/http/boundary.h"
#include "desktop/http/client_connection.h"
#include "desktop/http/connection_limits.h"
#include "desktop/http/peer.h"
#include "desktop/http/peer_places.h"
#include "desktop/http/router.h"
#include "desktop/http/served_sockets.h"
#include "desktop/http/static_files.h"
#include "desktop/http/unproven_sockets.h"
#include "desktop/http/websocket_frames.h"
#include "desktop/storage/system_error.h"

namespace qel::desktop {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Time-outs against clients that open connections and then trickle or say nothing: a request
// head (and the wait for the next one on a kept-alive connection), a body, a reply.
constexpr auto HEAD_TIMEOUT = std::chrono::seconds(30);
constexpr auto BODY_TIMEOUT = std::chrono::seconds(120);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(60);
constexpr auto DRAIN_TIMEOUT = std::chrono::seconds(1);
constexpr std::size_t DRAIN_LIMIT = 4 * 1024 * 1024;
constexpr std::size_t HEADER_LIMIT = 16 * 1024;
// What the parser may hold unparsed at once: a head, or one chunk header line of a chunked
// body. Body bytes leave the buffer as they are parsed, so this bounds only what a client can
// make the service keep without progress (a chunk header line that never ends).
constexpr std::size_t READ_BUFFER_LIMIT = 64 * 1024;
// Connections taken from the listener's queue in one go.
constexpr std::size_t ACCEPT_BATCH = 64;
// Threads that admit them, so that the service takes connections faster than one peer's
// program opens them, on a busy machine too.
constexpr std::size_t ADMISSION_THREADS = 4;

// Runs `job` on the blocking pool and resumes the coroutine on its own executor with the
// result. `job` must not throw.
// (GCC 12 destroys temporaries of a co_await full-expression twice in some forms, so every
// coroutine here is handed named objects, never temporaries with destructors.)
template <class T>
asio::awaitable<T> off_io_threads(BlockingPool& pool, std::function<T()>& job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&pool, job = std::move(job)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        pool.submit([shared, job = std::move(job)]() mutable {
          T value = job();
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, value = std::move(value)]() mutable {
            std::move (*shared)(std::move(value));
          });
        });
      },
      asio::use_awaitable);
}

HttpResponse guarded(const std::function<HttpResponse()>& call) {
  try {
    return call();
  } catch (...) {
    return failed();
  }
}

http::response<http::string_body> to_beast(HttpResponse response, unsigned version, bool keep_alive,
                                           bool head_only) {
  int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  http::response<http::string_body> out{static_cast<http::status>(status), version};
  if (!response.content_type.empty()) out.set(http::field::content_type, response.content_type);
  for (const auto& [name, value] : response.headers) out.insert(name, value);
  out.keep_alive(keep_alive);
  bool bodiless = status < 200 || status == 204 || status == 304;
  if (head_only) {
    if (!bodiless) out.content_length(response.body.size());
  } else if (!bodiless) {
    out.body() = std::move(response.body);
    out.prepare_payload();
  }
  return out;
}

// The peer learns at once, and no closing handshake is left to follow.
void reset_on_close(int fd) {
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void close_with_reset(int fd) {
  reset_on_close(fd);
  ::close(fd);
}

// Ends a connection whose place another peer has taken: at once, with a reset, as a connection
// over its peer's share is refused.
void close_with_reset(tcp::socket& socket) {
  if (!socket.is_open()) return;
  reset_on_close(socket.native_handle());
  error_code ignored;
  socket.close(ignored);
}

// Whether the client has already ended a connection that never carried a byte: nothing was
// asked, so nothing is owed, and it needs neither a place nor a look-up.
bool ended_unused(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool transient_accept_error(int value) {
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM ||
         value == ECONNABORTED || value == EINTR || value == EAGAIN || value == EPROTO ||
         value == EPERM;
}

// How long the service waits, after its own close frame, for the client's: a client that is
// still connected but silent is let go after this. A client whose stream has ended is let go at
// once, whatever the handshake's state.
constexpr auto CLOSING_HANDSHAKE_LIMIT = std::chrono::seconds(30);

// A WebSocket after the upgrade, framed by our own reader: the read loop runs on the
// connection's strand and queues what it reads; the handler's own thread takes from the queue
// and writes through posted operations. The end of the client's stream ends the connection at
// once, also while a closing handshake is under way: a client that can no longer send cannot
// answer one. It holds its connection's place among its peer's, and while it waits for the
// capability, its place among the unproven sockets: another peer may take either until the
// capability is proven, and again once the handler is done.
class SocketConnection : public WebSocket, public std::enable_shared_from_this<SocketConnection> {
 public:
  SocketConnection(tcp::socket socket, std::string early_bytes, PeerPlaces::Place unproven,
                   PeerPlaces::Place connection)
      : socket_(std::move(socket)),
        early_bytes_(std::move(early_bytes)),
        unproven_(std::move(unproven)),
        connection_(std::move(connection)),
        first_receive_(socket_.get_executor()),
        closing_limit_(socket_.get_executor()) {
    first_receive_.expires_at(asio::steady_timer::time_point::max());
  }

  Receive receive(std::string& message, std::chrono::milliseconds timeout) override {
    start_reading();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !events_.empty() || ended_; });
    if (!events_.empty()) {
      Event event = std::move(events_.front());
      events_.pop_front();
      if (event.control) return Receive::control;
      message = std::move(event.message);
      last_binary_ = event.binary;
      return Receive::message;
    }
    return ended_ ? Receive::closed : Receive::timed_out;
  }

  bool send_text(std::string_view text) override {
    {
      std::lock_guard lock(mutex_);
      if (ended_ || closing_) return false;
    }
    auto done = std::make_shared<std::promise<bool>>();
    auto sent = done->get_future();
    auto frame = server_frame(0x1, text);
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), frame = std::move(frame), done]() mutable {
                 self->write(std::move(frame), [done](bool ok) { done->set_value(ok); });
               });
    return sent.get();
  }

  bool send_within(std::string_view bytes, bool binary,
                   std::chrono::milliseconds limit) override {
    {
      std::lock_guard lock(mutex_);
      if (ended_ || closing_) return false;
    }
    auto done = std::make_shared<std::promise<bool>>();
    auto sent = done->get_future();
    auto frame = server_frame(binary ? 0x2 : 0x1, bytes);
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), frame = std::move(frame), done]() mutable {
                 self->write(std::move(frame), [done](bool ok) { done->set_value(ok); });
               });
    if (sent.wait_for(limit) == std::future_status::ready && sent.get()) return true;
    drop();
    return false;
  }

  void drop() override {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    start_reading();
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->shut(); });
  }

  void close(std::uint16_t code, std::string_view reason) override {
    start_close(server_close_frame(code, reason));
  }

  void set_message_limit(std::size_t limit) override { limit_ = limit; }
  void report_control_frames(bool report) override { report_control_ = report; }
  bool last_was_binary() const override {
    std::lock_guard lock(mutex_);
    return last_binary_;
  }
  void proven() override {
    unproven_.leave();
    (void)connection_.may_not_be_taken();
  }

  // Once it is shared: until the capability is proven, another peer may take its places.
  void offer_places() {
    unproven_.may_be_taken(ending());
    connection_.may_be_taken(ending());
  }

  // The handler has returned: the socket waits for nothing any more and only closes.
  void handler_ended() {
    unproven_.leave();
    connection_.may_be_taken(ending());
  }

  // Reads frames, once the handler first asks for a message or closes, until the client's
  // stream ends, the socket fails or the closing handshake is over.
  asio::awaitable<void> read_frames() {
    co_await first_receive_.async_wait(use_tuple);
    ClientFrameReader reader(limit_.load());
    reader.add(early_bytes_);
    early_bytes_.clear();
    char chunk[16'384];
    for (;;) {
      if (ended()) co_return;
      auto event = reader.next();
      if (event.kind == ClientFrameEvent::Kind::none) {
        auto [error, got] = co_await socket_.async_read_some(asio::buffer(chunk), use_tuple);
        if (error) {
          shut();
          co_return;
        }
        reader.add({chunk, got});
        continue;
      }
      take(std::move(event));
    }
  }

  // Ends the socket when its handler returns without closing it.
  void finish() { start_close(server_close_frame(0, "")); }

 private:
  struct Event {
    std::string message;
    bool binary = false;
    bool control = false;
  };
  struct Outgoing {
    std::string bytes;
    std::function<void(bool)> done;
  };

  // On the strand: one client frame event.
  void take(ClientFrameEvent event) {
    using Kind = ClientFrameEvent::Kind;
    bool closing = is_closing();
    switch (event.kind) {
      case Kind::message:
        if (!closing) push(Event{.message = std::move(event.payload), .binary = event.binary});
        break;
      case Kind::ping:
        if (closing) break;
        write(server_frame(0xA, event.payload), nullptr);
        if (report_control_) push(Event{.control = true});
        break;
      case Kind::pong:
        if (!closing && report_control_) push(Event{.control = true});
        break;
      case Kind::close:
        // The client's close frame answers ours, or is answered with its own code.
        if (mark_closing()) write(echo_close(event.payload), nullptr);
        shut_after_writes();
        break;
      case Kind::too_long:
      case Kind::violation:
        if (mark_closing()) write(server_close_frame(0, ""), nullptr);
        shut_after_writes();
        break;
      case Kind::none:
        break;
    }
  }

  // What ends the socket when another peer takes one of its places.
  std::function<void()> ending() {
    return [weak = weak_from_this(), executor = socket_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->reset();
      });
    };
  }

  // On the strand.
  void reset() {
    close_with_reset(socket_);
    shut();
  }

  static std::string echo_close(const std::string& body) {
    if (body.size() < 2) return server_close_frame(1000, "");
    return server_close_frame(
        static_cast<std::uint16_t>((static_cast<unsigned char>(body[0]) << 8) |
                                   static_cast<unsigned char>(body[1])),
        "");
  }

  void start_reading() {
    if (!reading_.exchange(true)) {
      asio::post(socket_.get_executor(),
                 [self = shared_from_this()] { self->first_receive_.cancel(); });
    }
  }

  void start_close(std::string frame) {
    if (!mark_closing()) return;
    start_reading();
    asio::post(socket_.get_executor(), [self = shared_from_this(), frame = std::move(frame)] {
      self->write(frame, nullptr);
      self->closing_limit_.expires_after(CLOSING_HANDSHAKE_LIMIT);
      self->closing_limit_.async_wait([self](error_code error) {
        if (!error) self->shut();
      });
    });
  }

  // On the strand: queues bytes for the socket, written in order.
  void write(std::string bytes, std::function<void(bool)> done) {
    if (socket_closed_) {
      if (done) done(false);
      return;
    }
    outgoing_.push_back(Outgoing{std::move(bytes), std::move(done)});
    if (outgoing_.size() == 1) write_next();
  }

  void write_next() {
    asio::async_write(socket_, asio::buffer(outgoing_.front().bytes),
                      [self = shared_from_this()](error_code error, std::size_t) {
                        auto done = std::move(self->outgoing_.front().done);
                        self->outgoing_.pop_front();
                        if (done) done(!error);
                        if (error) {
                          self->shut();
                        } else if (!self->outgoing_.empty()) {
                          self->write_next();
                        } else if (self->shut_when_written_) {
                          self->shut();
                        }
                      });
  }

  void shut_after_writes() {
    shut_when_written_ = true;
    if (outgoing_.empty()) shut();
  }

  // On the strand: the connection is over; pending writes fail.
  void shut() {
    error_code ignored;
    socket_closed_ = true;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    closing_limit_.cancel();
    first_receive_.cancel();
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  void push(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  bool is_closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
  }
  bool mark_closing() {
    std::lock_guard lock(mutex_);
    if (closing_ || ended_) return false;
    closing_ = true;
    return true;
  }

  tcp::socket socket_;
  std::string early_bytes_;
  PeerPlaces::Place unproven_;
  PeerPlaces::Place connection_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  bool ended_ = false;
  bool closing_ = false;
  bool last_binary_ = false;
  // Touched on the strand only.
  std::deque<Outgoing> outgoing_;
  bool shut_when_written_ = false;
  bool socket_closed_ = false;
  asio::steady_timer first_receive_;
  asio::steady_timer closing_limit_;
  std::atomic<bool> reading_{false};
  std::atomic<std::size_t> limit_{std::numeric_limits<std::size_t>::max()};
  std::atomic<bool> report_control_{false};
};

}  // namespace

struct Server::State {
  State(App& app, std::string url, std::string capability, std::vector<Route> routes,
        std::filesystem::path assets)
      : app(app),
        router(std::move(routes)),
        files(std::move(assets)),
        boundary(std::move(url), std::move(capability)) {}

  App& app;
  Router router;
  StaticFiles files;
  Boundary boundary;
  BlockingPool pool;
  const uid_t own_account = ::geteuid();
  PeerPlaces unproven{UNPROVEN_SOCKET_LIMITS};
  const ConnectionLimits limits = connection_limits_of_this_process();
  PeerPlaces connections{limits.peers};
  asio::io_context io;
  // Admit the accepted connections; end before `io` goes.
  AdmissionQueue admissions{ADMISSION_THREADS,
                            [this](std::vector<int>& connections) { admit(connections); }};
  // The sockets of the listener's port, each with a queue of its own; a deque keeps them in place.
  std::deque<tcp::acceptor> acceptors;
  tcp listener_protocol = tcp::v4();
  std::optional<asio::signal_set> signals;
  std::mutex failure_mutex;
  std::optional<Error> failure;
  std::function<void()> before_drain;

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor);
  asio::awaitable<void> admissions_catch_up();
  void admit(std::vector<int>& connections);
  void admit(int fd, const Peer* peer);
  asio::awaitable<void> serve_connection(beast::tcp_stream stream, Peer peer,
                                         PeerPlaces::Place connection);
  asio::awaitable<bool> reply(beast::tcp_stream& stream, HttpResponse& response, unsigned version,
                              bool keep_alive, bool head_only);
  asio::awaitable<void> reply_and_close(beast::tcp_stream& stream, HttpResponse& response,
                                        unsigned version);
  asio::awaitable<void> upgrade(beast::tcp_stream& stream, beast::flat_buffer& early,
                                const http::request<http::string_body>& beast_request,
                                const std::shared_ptr<HttpRequest>& request, const Route* route,
                                PeerPlaces::Place& unproven, PeerPlaces::Place& connection);
};

// Empties the listener's queue in batches and hands them to the admission threads: a peer that
// keeps opening connections must not fill the queue faster than the service empties it, or the
// system drops the owner's handshakes and the owner waits for their retries.
asio::awaitable<void> Server::State::accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
    if (waited == asio::error::operation_aborted) co_return;
    int failure_number = waited ? waited.value() : 0;
    std::vector<int> accepted;
    while (!failure_number && accepted.size() < ACCEPT_BATCH) {
      // Close-on-exec from the start; spawned children also close everything above 2.
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        accepted.push_back(fd);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else {
        failure_number = errno;
      }
    }
    if (!accepted.empty()) admissions.add(std::move(accepted));
    if (failure_number) {
      if (!transient_accept_error(failure_number)) {
        {
          std::lock_guard lock(failure_mutex);
          failure = fail(system_error_text(failure_number));
        }
        io.stop();
        co_return;
      }
      asio::steady_timer pause(io, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
    }
    // While the admissions fall behind, they catch up before more connections are taken, so
    // that the connections waiting for theirs hold only so many descriptors.
    if (admissions.unadmitted() >= limits.awaiting_admission) co_await admissions_catch_up();
  }
}

asio::awaitable<void> Server::State::admissions_catch_up() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        admissions.when_fewer_than(limits.awaiting_admission, [shared] {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared]() mutable { std::move (*shared)(); });
        });
      },
      asio::use_awaitable);
}

// On an admission thread. The peers decide which places the connections take; telling them may
// read the kernel's socket tables, once for all of them.
void Server::State::admit(std::vector<int>& connections) {
  std::erase_if(connections, [](int fd) {
    if (!ended_unused(fd)) return false;
    // With a reset, as a refused connection: its client keeps no closing state behind.
    close_with_reset(fd);
    return true;
  });
  std::vector<bool> told(connections.size());
  try {
    identify_peers(connections, own_account, [&](std::size_t index, Peer peer) {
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
void Server::State::admit(int fd, const Peer* peer) {
  std::optional<PeerPlaces::Place> connection = [&]() -> std::optional<PeerPlaces::Place> {
    try {
      return peer ? connections.enter(*peer) : std::nullopt;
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
    tcp::socket socket(asio::make_strand(io));
    error_code error;
    socket.assign(listener_protocol, fd, error);
    owned = !error;
    if (!owned) {
      ::close(fd);
      return;
    }
    socket.set_option(tcp::no_delay(true), error);
    auto executor = socket.get_executor();
    asio::co_spawn(
        executor,
        serve_connection(beast::tcp_stream(std::move(socket)), *peer, std::move(*connection)),
        asio::detached);
  } catch (...) {
    // Once the socket holds the descriptor, it has closed it.
    if (!owned) ::close(fd);
  }
}

asio::awaitable<bool> Server::State::reply(beast::tcp_stream& stream, HttpResponse& response,
                                           unsigned version, bool keep_alive, bool head_only) {
  auto message = to_beast(std::move(response), version, keep_alive, head_only);
  stream.expires_after(WRITE_TIMEOUT);
  auto [error, written] = co_await http::async_write(stream, message, use_tuple);
  co_return !error;
}

// A reply sent before the request's body was read: the connection cannot be reused. Closing
// with unread bytes would make the system reset the connection and the client could lose the
// reply, so shut down the sending side and drain for a short bounded time first.
asio::awaitable<void> Server::State::reply_and_close(beast::tcp_stream& stream,
                                                     HttpResponse& response, unsigned version) {
  bool sent = co_await reply(stream, response, version, false, false);
  if (sent) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(DRAIN_TIMEOUT);
    std::size_t drained = 0;
    char chunk[16'384];
    while (drained < DRAIN_LIMIT) {
      auto [error, got] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
      if (error) break;
      drained += got;
    }
  }
  error_code ignored;
  stream.socket().close(ignored);
}

// `connection` is the connection's place among its peer's, held until it ends. While the
// connection waits for a request, reads one, or refuses one, another peer may take the place:
// the connection then ends at once. A request that is served keeps it until its reply is out.
asio::awaitable<void> Server::State::serve_connection(beast::tcp_stream accepted, Peer peer,
                                                      PeerPlaces::Place connection) {
  auto shared_stream = std::make_shared<beast::tcp_stream>(std::move(accepted));
  beast::tcp_stream& stream = *shared_stream;
  const std::function<void()> end = [weak = std::weak_ptr(shared_stream),
                                     executor = stream.get_executor()] {
    asio::post(executor, [weak] {
      if (auto stream = weak.lock()) close_with_reset(stream->socket());
    });
  };
  try {
    beast::flat_buffer buffer(READ_BUFFER_LIMIT);
    for (;;) {
      connection.may_be_taken(end);
      http::request_parser<http::empty_body> head;
      head.header_limit(HEADER_LIMIT);
      head.body_limit(boost::none);
      stream.expires_after(HEAD_TIMEOUT);
      auto [read_error, read] = co_await http::async_read_header(stream, buffer, head, use_tuple);
      if (read_error == http::error::header_limit) {
        auto refusal = HttpResponse::text(431, "Request header too large");
        co_await reply_and_close(stream, refusal, 11);
        co_return;
      }
      if (read_error == http::error::end_of_stream || read_error == beast::error::timeout ||
          read_error == asio::error::eof || read_error == asio::error::connection_reset ||
          read_error == asio::error::operation_aborted) {
        co_return;
      }
      if (read_error) {
        auto refusal = HttpResponse::text(400, "Bad Request");
        co_await reply_and_close(stream, refusal, 11);
        co_return;
      }

      const auto& header = head.get();
      auto request = std::make_shared<HttpRequest>();
      request->method = std::string(header.method_string());
      request->target = std::string(header.target());
      auto question = request->target.find('?');
      request->path = request->target.substr(0, question);
      if (question != std::string::npos) request->query = request->target.substr(question + 1);
      for (const auto& field : header) {
        request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      unsigned version = header.version();
      bool keep_alive = header.keep_alive();
      bool body_pending = !head.is_done();

      // The boundary's own refusals carry no security headers.
      if (auto status = boundary.refusal(*request)) {
        auto refusal = HttpResponse::empty(*status);
        if (body_pending) {
          co_await reply_and_close(stream, refusal, version);
          co_return;
        }
        bool sent = co_await reply(stream, refusal, version, keep_alive, false);
        if (!sent || !keep_alive) co_return;
        continue;
      }

      // Everything the router answers, refusals included, carries them.
      std::optional<HttpResponse> early;
      const Route* route = nullptr;
      std::size_t limit = DEFAULT_BODY_LIMIT;
      std::string too_large = "Request body too large";
      if (!request->path.starts_with("/")) {
        early = HttpResponse::text(400, "Invalid request target");
      } else {
        auto match = router.match(request->method, request->path);
        switch (match.kind) {
          case RouteMatch::Kind::found:
            route = match.route;
            limit = route->body_limit;
            too_large = route->too_large_text;
            request->params = std::move(match.params);
            break;
          case RouteMatch::Kind::wrong_method:
            early = HttpResponse::text(405, "Method Not Allowed");
            break;
          case RouteMatch::Kind::bad_value:
            early = HttpResponse::text(400, "Invalid URL");
            break;
          case RouteMatch::Kind::none:
            break;
        }
      }
      auto length = head.content_length();
      if (!early && length && *length > limit) early = HttpResponse::text(413, too_large);
      bool upgrading = route && route->websocket_handler;
      if (!early && upgrading && !websocket::is_upgrade(header)) {
        early = HttpResponse::text(426, "WebSocket upgrade required");
      }
      // Upgrades come without the bearer: their checks run here, off the pool, and only a few
      // dozen of one peer may wait for their first message at once. Beyond that the upgrade is
      // refused and the connection closed.
      if (!early && upgrading && route->upgrade_check) {
        try {
          early = route->upgrade_check(app, *request);
        } catch (...) {
          early = failed();
        }
      }
      // An upgrade is a GET without a body: one that announces a body would hold its place for
      // as long as a body may take to arrive, so it is refused before it takes one.
      if (!early && upgrading && body_pending) {
        early = HttpResponse::text(400, "WebSocket upgrade must not carry a body");
      }
      std::optional<PeerPlaces::Place> unproven_place =
          !early && upgrading ? unproven.enter(peer) : std::nullopt;
      const bool crowded = !early && upgrading && !unproven_place;
      if (crowded) early = HttpResponse::text(503, "Too many connections waiting to authenticate");
      if (early) {
        add_security_headers(*early);
        if (body_pending || !keep_alive || crowded) {
          co_await reply_and_close(stream, *early, version);
          co_return;
        }
        bool sent = co_await reply(stream, *early, version, keep_alive, false);
        if (!sent) co_return;
        continue;
      }

      // Only now may the client send its body.
      auto expect = header[http::field::expect];
      if (body_pending && version >= 11 && beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(WRITE_TIMEOUT);
        auto [error, written] =
            co_await asio::async_write(stream, asio::buffer(go_on.data(), go_on.size()), use_tuple);
        if (error) co_return;
      }
      http::request_parser<http::string_body> full(std::move(head));
      if (body_pending) {
        // A chunked body has no length to check beforehand; the limit counts it as it comes.
        full.body_limit(limit);
        stream.expires_after(BODY_TIMEOUT);
        auto [error, got] = co_await http::async_read(stream, buffer, full, use_tuple);
        if (error == http::error::body_limit) {
          auto refusal = HttpResponse::text(413, too_large);
          add_security_headers(refusal);
          co_await reply_and_close(stream, refusal, version);
          co_return;
        }
        if (error) co_return;
        request->body = std::move(full.get().body());
      }

      if (!connection.may_not_be_taken()) {
        close_with_reset(stream.socket());
        co_return;
      }
      if (upgrading) {
        stream.expires_never();
        co_await upgrade(stream, buffer, full.get(), request, route, *unproven_place, connection);
        co_return;
      }

      std::function<HttpResponse()> job;
      if (route && route->handler) {
        const ClientConnection client{stream.socket().native_handle(), version >= 11};
        job = [this, route, request, client] {
          ClientConnectionScope connection(client);
          return guarded([&] { return route->handler(app, *request); });
        };
      } else if (route) {
        job = [] { return failed(); };
      } else {
        job = [this, request] {
          return guarded([&] { return files.serve(request->method, request->path); });
        };
      }
      HttpResponse response = co_await off_io_threads(pool, job);
      add_security_headers(response);
      bool head_only = !route && request->method == "HEAD";
      bool sent = co_await reply(stream, response, version, keep_alive, head_only);
      if (!sent || !keep_alive) {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  } catch (...) {
    // A connection that fails in an unforeseen way ends alone; the server goes on.
  }
}

asio::awaitable<void> Server::State::upgrade(beast::tcp_stream& stream, beast::flat_buffer& early,
                                             const http::request<http::string_body>& beast_request,
                                             const std::shared_ptr<HttpRequest>& request,
                                             const Route* route, PeerPlaces::Place& unproven,
                                             PeerPlaces::Place& connection) {
  websocket::stream<beast::tcp_stream> socket(std::move(stream));
  socket.set_option(websocket::stream_base::timeout{.handshake_timeout = std::chrono::seconds(30),
                                                    .idle_timeout = websocket::stream_base::none(),
                                                    .keep_alive_pings = false});
  socket.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    HttpResponse headers;
    add_security_headers(headers);
    for (const auto& [name, value] : headers.headers) response.set(name, value);
  }));
  auto [error] = co_await socket.async_accept(beast_request, use_tuple);
  if (error) co_return;
  // Beast did the handshake; the frames are ours from here, starting with any the client sent
  // right behind its request.
  auto socket_connection = std::make_shared<SocketConnection>(
      std::move(socket.next_layer().socket()), beast::buffers_to_string(early.data()),
      std::move(unproven), std::move(connection));
  socket_connection->offer_places();
  std::thread([this, socket_connection, request, route] {
    try {
      route->websocket_handler(app, *request, *socket_connection);
    } catch (...) {
    }
    socket_connection->handler_ended();
    socket_connection->finish();
  }).detach();
  co_await socket_connection->read_frames();
}

Server::Server(App& app, std::string url, std::string capability, std::vector<Route> routes,
               std::filesystem::path assets)
    : state_(std::make_unique<State>(app, std::move(url), std::move(capability), std::move(routes),
                                     std::move(assets))) {}

Server::~Server() = default;

Status Server::listen_on(int listener_fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(system_error_text(errno));
  }
  ::fcntl(listener_fd, F_SETFD, FD_CLOEXEC);
  error_code error;
  state_->listener_protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  tcp::acceptor& acceptor = state_->acceptors.emplace_back(state_->io);
  acceptor.assign(state_->listener_protocol, listener_fd, error);
  // The accept loop takes connections until the queue is empty.
  if (!error) acceptor.non_blocking(true, error);
  if (error) return fail(system_error_text(error.value()));
  return {};
}

Status Server::stop_on_signals() {
  error_code error;
  state_->signals.emplace(state_->io);
  state_->signals->add(SIGTERM, error);
  if (!error) state_->signals->add(SIGINT, error);
  if (error) return fail(system_error_text(error.value()));
  state_->signals->async_wait([this](error_code failure, int) {
    if (!failure) state_->io.stop();
  });
  return {};
}

Status Server::run() {
  if (state_->acceptors.empty()) return fail("no listener");
  for (tcp::acceptor& acceptor : state_->acceptors) {
    asio::co_spawn(state_->io, state_->accept_loop(acceptor), asio::detached);
  }
  unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([this] { state_->io.run(); });
  state_->io.run();
  for (auto& thread : threads) thread.join();
  // Before anything waits: the process may not end for a long time after (a thread that the
  // kernel holds in a read), and a new service must be able to listen here at once.
  // The port's sockets share one address: one pass finds the connections of them all.
  shut_down_accepted_connections(state_->acceptors.front().native_handle());
  for (tcp::acceptor& acceptor : state_->acceptors) {
    error_code ignored;
    acceptor.close(ignored);
  }
  if (state_->before_drain) state_->before_drain();
  state_->pool.drain();
  std::lock_guard lock(state_->failure_mutex);
  if (state_->failure) return *state_->failure;
  return {};
}

void Server::before_drain(std::function<void()> hook) { state_->before_drain = std::move(hook); }

void Server::stop() { state_->io.stop(); }

}  // namespace qel::desktop
