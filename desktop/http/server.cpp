// Serves the admitted connections: reads each request's head, passes it through the boundary
// and the router, reads its body, runs its handler and writes the reply, or hands an upgrade to
// its WebSocket; and runs the whole until the stop. The only translation unit that includes
// Beast: it compiles slowly, so everything that can live without it (admission, the WebSocket
// after its upgrade, routing, the boundary, static files, the pool) lives elsewhere.
#include "desktop/http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "desktop/http/blocking_pool.h"
#include "desktop/http/boundary.h"
#include "desktop/http/burst_trim.h"
#include "desktop/http/client_connection.h"
#include "desktop/http/connection_admission.h"
#include "desktop/http/connection_limits.h"
#include "desktop/http/peer.h"
#include "desktop/http/peer_places.h"
#include "desktop/http/router.h"
#include "desktop/http/served_sockets.h"
#include "desktop/http/socket_delivery.h"
#include "desktop/http/socket_reset.h"
#include "desktop/http/static_files.h"
#include "desktop/http/taken_connection.h"
#include "desktop/http/thread_arena.h"
#include "desktop/http/unproven_sockets.h"
#include "desktop/http/websocket_connection.h"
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
constexpr auto WRITE_TIMEOUT = REPLY_WRITE_LIMIT;
constexpr auto DRAIN_TIMEOUT = std::chrono::seconds(1);
constexpr std::size_t DRAIN_LIMIT = 4 * 1024 * 1024;
constexpr std::size_t HEADER_LIMIT = 16 * 1024;
// What the parser may hold unparsed at once: a head, or one chunk header line of a chunked
// body. Body bytes leave the buffer as they are parsed, so this bounds only what a client can
// make the service keep without progress (a chunk header line that never ends).
constexpr std::size_t READ_BUFFER_LIMIT = 64 * 1024;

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

// Threads that run the I/O context: one a core, at least two; run()'s own thread among them.
std::size_t io_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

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

// A served connection as the taking of its place sees it; used on the connection's strand only.
struct ServedConnection {
  explicit ServedConnection(beast::tcp_stream accepted) : stream(std::move(accepted)) {}
  beast::tcp_stream stream;
  // The service makes or writes a reply on it.
  bool replying = false;
  // Another peer took its place: it serves nothing more, and ends once that cuts no reply.
  bool taken = false;
};

// A reply under way for the rest of a request's turn.
class ReplyUnderWay {
 public:
  explicit ReplyUnderWay(ServedConnection& connection) : connection_(connection) {
    connection_.replying = true;
  }
  ReplyUnderWay(const ReplyUnderWay&) = delete;
  ReplyUnderWay& operator=(const ReplyUnderWay&) = delete;
  ~ReplyUnderWay() { connection_.replying = false; }

 private:
  ServedConnection& connection_;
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
  PeerPlaces unproven{UNPROVEN_SOCKET_LIMITS};
  // Outlives `io`, whose connections it counts.
  TakenDeliveries taken_deliveries{connection_limits_of_this_process().taken_still_delivering};
  asio::io_context io;
  const std::size_t io_thread_count = io_threads();
  // Every connection's end is noted, once its coroutine is gone, and every admission's.
  BurstTrim trims{io, io_thread_count, pool};
  // Ends before `io` goes.
  ConnectionAdmission admission{
      io,
      [this](tcp::socket socket, Peer peer, PeerPlaces::Place connection) {
        // The coroutine is made on its I/O thread: made here, amid what admission keeps for as
        // long as the service runs (the reactor's state of each socket, for reuse), every
        // connection's frame would leave a page behind that no trim can give back.
        auto executor = socket.get_executor();
        asio::post(executor, [this, executor, socket = std::move(socket), peer = std::move(peer),
                              connection = std::move(connection)]() mutable {
          try {
            asio::co_spawn(executor,
                           serve_connection(beast::tcp_stream(std::move(socket)), std::move(peer),
                                            std::move(connection)),
                           [this](const std::exception_ptr&) { trims.ended(); });
          } catch (...) {
            // A connection that cannot be served ends alone (its socket closes with it).
          }
        });
      },
      [this] { trims.ended(); }};
  std::optional<asio::signal_set> signals;
  std::function<void()> before_drain;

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
// connection waits for a request, reads one, refuses one, or serves a public file, another peer
// may take the place: the connection then serves nothing more and ends as soon as that cuts no
// reply that is being read (at once when it waits for a request with its replies delivered). A
// head that proves the capability keeps the place from then on, through its body and until its
// reply is out; so does any other request that is served, from the end of its body, until its
// reply is out.
asio::awaitable<void> Server::State::serve_connection(beast::tcp_stream accepted, Peer peer,
                                                      PeerPlaces::Place connection) {
  auto served = std::make_shared<ServedConnection>(std::move(accepted));
  beast::tcp_stream& stream = served->stream;
  const std::function<void()> end = [this, weak = std::weak_ptr(served),
                                     executor = stream.get_executor()] {
    asio::post(executor, [this, weak] {
      auto taken = weak.lock();
      if (!taken || taken->taken) return;
      taken->taken = true;
      const ServedConnection* watched = taken.get();
      end_taken_connection(
          taken->stream.socket(), [watched] { return watched->replying; }, taken, taken_deliveries);
    });
  };
  // A reply whose last bytes wait in the socket for its reader to make room is under way too.
  const auto offer_while_waiting = [&] {
    const auto delivery =
        peer.own_account ? std::nullopt : socket_delivery(stream.socket().native_handle());
    return delivery && delivery->unsent > 0 ? PeerPlaces::Offer::replying
                                            : PeerPlaces::Offer::waiting_for_request;
  };
  try {
    beast::flat_buffer buffer(READ_BUFFER_LIMIT);
    for (;;) {
      if (served->taken) co_return;
      connection.may_be_taken(end, offer_while_waiting());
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
      // A request that came as the place was taken is not served.
      if (served->taken) co_return;
      const ReplyUnderWay reply_under_way(*served);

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

      // Its peer is the owner or a paired device: its body and its reply are not to be cut short.
      if (boundary.proves_capability(*request) && !connection.may_not_be_taken()) {
        close_with_reset(stream.socket());
        co_return;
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

      // A public file proves nothing of its peer, which may ask for it only to leave its reply
      // unread, its write waiting, and its place held: the place stays on offer throughout, as
      // one that replies, which its peer's places that wait for a request go before.
      const bool public_file = !route;
      if (public_file) {
        connection.may_be_taken(end, PeerPlaces::Offer::replying);
      } else if (!connection.may_not_be_taken()) {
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
      // Its place was taken while it replied: the reply is out, and the connection ends once it is
      // delivered.
      if (served->taken) co_return;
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
  auto socket_connection = std::make_shared<WebSocketConnection>(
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
    // The handler may outlive the connection's coroutine.
    trims.ended();
  }).detach();
  co_await socket_connection->read_frames();
}

Server::Server(App& app, std::string url, std::string capability, std::vector<Route> routes,
               std::filesystem::path assets)
    : state_(std::make_unique<State>(app, std::move(url), std::move(capability), std::move(routes),
                                     std::move(assets))) {}

Server::~Server() = default;

Status Server::listen_on(int listener_fd) { return state_->admission.adopt(listener_fd); }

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
  if (state_->admission.listener() < 0) return fail("no listener");
  state_->admission.start();
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < state_->io_thread_count; ++i) {
    threads.emplace_back([this] {
      take_an_arena_now();
      state_->io.run();
    });
  }
  state_->io.run();
  for (auto& thread : threads) thread.join();
  // Before anything waits: the process may not end for a long time after (a thread that the
  // kernel holds in a read), and a new service must be able to listen here at once. The
  // listening socket closes first, before anything that could wait.
  const auto listening = local_address(state_->admission.listener());
  state_->admission.close_listener();
  if (listening) shut_down_accepted_connections(*listening);
  if (state_->before_drain) state_->before_drain();
  state_->pool.drain();
  if (auto failure = state_->admission.failure()) return *failure;
  return {};
}

void Server::before_drain(std::function<void()> hook) { state_->before_drain = std::move(hook); }

void Server::stop() { state_->io.stop(); }

std::size_t serving_threads() { return io_threads() + ConnectionAdmission::THREADS; }

}  // namespace qel::desktop
