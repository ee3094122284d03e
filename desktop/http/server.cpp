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

// One request's turn on its connection, as its steps come to know it.
struct RequestTurn {
  http::request_parser<http::empty_body> head;
  std::shared_ptr<HttpRequest> request;
  unsigned version = 11;
  bool keep_alive = false;
  bool body_pending = false;
  RoutedRequest routed;
  // Held by an upgrade until its peer proves the capability.
  std::optional<PeerPlaces::Place> unproven;
  // The head and its body, once the body is read.
  std::optional<http::request_parser<http::string_body>> full;
};

// What follows a step of a request's turn.
enum class Next { go_on, next_request, end };

// The request that a head asks for, without its body.
std::shared_ptr<HttpRequest> request_of(const http::request_header<>& header) {
  auto request = std::make_shared<HttpRequest>();
  request->method = std::string(header.method_string());
  request->target = std::string(header.target());
  auto question = request->target.find('?');
  request->path = request->target.substr(0, question);
  if (question != std::string::npos) request->query = request->target.substr(question + 1);
  for (const auto& field : header) {
    request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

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
  TakenConnections taken_connections{connection_limits_of_this_process().taken_still_delivering};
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
  // The steps of a request's turn, in their order.
  asio::awaitable<bool> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  RequestTurn& turn);
  void take_head(RequestTurn& turn);
  asio::awaitable<Next> refuse_at_boundary(beast::tcp_stream& stream, RequestTurn& turn);
  asio::awaitable<Next> answer_before_body(beast::tcp_stream& stream, RequestTurn& turn,
                                           const Peer& peer);
  asio::awaitable<bool> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  RequestTurn& turn);
  asio::awaitable<HttpResponse> run_handler(beast::tcp_stream& stream, RequestTurn& turn);
  asio::awaitable<bool> send_reply(beast::tcp_stream& stream, RequestTurn& turn,
                                   HttpResponse& response);
  asio::awaitable<void> upgrade(beast::tcp_stream& stream, beast::flat_buffer& early,
                                RequestTurn& turn, PeerPlaces::Place& connection);
  // Writing.
  asio::awaitable<bool> reply(beast::tcp_stream& stream, HttpResponse& response, unsigned version,
                              bool keep_alive, bool head_only);
  asio::awaitable<void> reply_and_close(beast::tcp_stream& stream, HttpResponse& response,
                                        unsigned version);
  asio::awaitable<Next> answer_early(beast::tcp_stream& stream, RequestTurn& turn,
                                     HttpResponse& answer, bool close);
  // The taking of a connection's place.
  std::function<void()> end_when_taken(const std::shared_ptr<ServedConnection>& served);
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

// An answer that ends a request's turn before its body is read: the connection ends with it when
// a body follows unread, or when `close`; else it waits for the next request.
asio::awaitable<Next> Server::State::answer_early(beast::tcp_stream& stream, RequestTurn& turn,
                                                  HttpResponse& answer, bool close) {
  if (turn.body_pending || close) {
    co_await reply_and_close(stream, answer, turn.version);
    co_return Next::end;
  }
  bool sent = co_await reply(stream, answer, turn.version, turn.keep_alive, false);
  co_return sent&& turn.keep_alive ? Next::next_request : Next::end;
}

// Called from any thread when another peer takes the connection's place: on its strand, it
// serves nothing more, and ends once that cuts no reply that is being read.
std::function<void()> Server::State::end_when_taken(
    const std::shared_ptr<ServedConnection>& served) {
  return [this, weak = std::weak_ptr(served), executor = served->stream.get_executor()] {
    asio::post(executor, [this, weak] {
      auto taken = weak.lock();
      if (!taken || taken->taken) return;
      taken->taken = true;
      const ServedConnection* watched = taken.get();
      taken_connections.end(
          taken->stream.socket(), [watched] { return watched->replying; }, taken);
    });
  };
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
  const std::function<void()> end = end_when_taken(served);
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
      RequestTurn turn;
      if (!co_await read_head(stream, buffer, turn)) co_return;
      // A request that came as the place was taken is not served.
      if (served->taken) co_return;
      const ReplyUnderWay reply_under_way(*served);
      take_head(turn);
      const Next after_boundary = co_await refuse_at_boundary(stream, turn);
      if (after_boundary == Next::end) co_return;
      if (after_boundary == Next::next_request) continue;
      const Next after_routing = co_await answer_before_body(stream, turn, peer);
      if (after_routing == Next::end) co_return;
      if (after_routing == Next::next_request) continue;
      // Its peer is the owner or a paired device: its body and its reply are not to be cut short.
      if (boundary.proves_capability(*turn.request) && !connection.may_not_be_taken()) {
        close_with_reset(stream.socket());
        co_return;
      }
      if (!co_await read_body(stream, buffer, turn)) co_return;
      // A public file proves nothing of its peer, which may ask for it only to leave its reply
      // unread, its write waiting, and its place held: the place stays on offer throughout, as
      // one that replies, which its peer's places that wait for a request go before.
      if (!turn.routed.route) {
        connection.may_be_taken(end, PeerPlaces::Offer::replying);
      } else if (!connection.may_not_be_taken()) {
        close_with_reset(stream.socket());
        co_return;
      }
      if (turn.routed.upgrading) {
        co_await upgrade(stream, buffer, turn, connection);
        co_return;
      }
      HttpResponse response = co_await run_handler(stream, turn);
      if (!co_await send_reply(stream, turn, response)) co_return;
      // Its place was taken while it replied: the reply is out, and the connection ends once it is
      // delivered.
      if (served->taken) co_return;
    }
  } catch (...) {
    // A connection that fails in an unforeseen way ends alone; the server goes on.
  }
}

// Reads a request's head, or answers one it cannot read (431 when too large, 400 when
// malformed). False when the connection ends.
asio::awaitable<bool> Server::State::read_head(beast::tcp_stream& stream,
                                               beast::flat_buffer& buffer, RequestTurn& turn) {
  turn.head.header_limit(HEADER_LIMIT);
  turn.head.body_limit(boost::none);
  stream.expires_after(HEAD_TIMEOUT);
  auto [error, read] = co_await http::async_read_header(stream, buffer, turn.head, use_tuple);
  if (error == http::error::header_limit) {
    auto refusal = HttpResponse::text(431, "Request header too large");
    co_await reply_and_close(stream, refusal, 11);
    co_return false;
  }
  if (error == http::error::end_of_stream || error == beast::error::timeout ||
      error == asio::error::eof || error == asio::error::connection_reset ||
      error == asio::error::operation_aborted) {
    co_return false;
  }
  if (error) {
    auto refusal = HttpResponse::text(400, "Bad Request");
    co_await reply_and_close(stream, refusal, 11);
    co_return false;
  }
  co_return true;
}

void Server::State::take_head(RequestTurn& turn) {
  const auto& header = turn.head.get();
  turn.request = request_of(header);
  turn.version = header.version();
  turn.keep_alive = header.keep_alive();
  turn.body_pending = !turn.head.is_done();
}

// The boundary's own refusals carry no security headers.
asio::awaitable<Next> Server::State::refuse_at_boundary(beast::tcp_stream& stream,
                                                        RequestTurn& turn) {
  const auto status = boundary.refusal(*turn.request);
  if (!status) co_return Next::go_on;
  auto refusal = HttpResponse::empty(*status);
  co_return co_await answer_early(stream, turn, refusal, false);
}

// Everything the router answers, refusals included, carries them. Upgrades come without the
// bearer: their checks run here, off the pool, and only a few dozen of one peer may wait for their
// first message at once. Beyond that the upgrade is refused and the connection closed.
asio::awaitable<Next> Server::State::answer_before_body(beast::tcp_stream& stream,
                                                        RequestTurn& turn, const Peer& peer) {
  const auto& header = turn.head.get();
  std::optional<std::uint64_t> length;
  if (const auto announced = turn.head.content_length()) length = *announced;
  turn.routed = route_request(router, app, *turn.request, length, websocket::is_upgrade(header),
                              turn.body_pending);
  if (!turn.routed.early && turn.routed.upgrading) {
    if (auto place = unproven.enter(peer)) turn.unproven.emplace(std::move(*place));
    if (!turn.unproven) {
      auto crowded = HttpResponse::text(503, "Too many connections waiting to authenticate");
      add_security_headers(crowded);
      co_return co_await answer_early(stream, turn, crowded, true);
    }
  }
  if (!turn.routed.early) co_return Next::go_on;
  add_security_headers(*turn.routed.early);
  co_return co_await answer_early(stream, turn, *turn.routed.early, !turn.keep_alive);
}

// Answers Expect: 100-continue, since only now may the client send its body, and reads the body.
// False when the connection ends (413 answered for a chunked body over the limit).
asio::awaitable<bool> Server::State::read_body(beast::tcp_stream& stream,
                                               beast::flat_buffer& buffer, RequestTurn& turn) {
  auto expect = turn.head.get()[http::field::expect];
  if (turn.body_pending && turn.version >= 11 && beast::iequals(expect, "100-continue")) {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.expires_after(WRITE_TIMEOUT);
    auto [error, written] =
        co_await asio::async_write(stream, asio::buffer(go_on.data(), go_on.size()), use_tuple);
    if (error) co_return false;
  }
  turn.full.emplace(std::move(turn.head));
  if (!turn.body_pending) co_return true;
  // A chunked body has no length to check beforehand; the limit counts it as it comes.
  turn.full->body_limit(turn.routed.body_limit);
  stream.expires_after(BODY_TIMEOUT);
  auto [error, got] = co_await http::async_read(stream, buffer, *turn.full, use_tuple);
  if (error == http::error::body_limit) {
    auto refusal = HttpResponse::text(413, turn.routed.too_large);
    add_security_headers(refusal);
    co_await reply_and_close(stream, refusal, turn.version);
    co_return false;
  }
  if (error) co_return false;
  turn.request->body = std::move(turn.full->get().body());
  co_return true;
}

// The route's handler, or the public file, made on the blocking pool.
asio::awaitable<HttpResponse> Server::State::run_handler(beast::tcp_stream& stream,
                                                         RequestTurn& turn) {
  const Route* route = turn.routed.route;
  const std::shared_ptr<HttpRequest>& request = turn.request;
  std::function<HttpResponse()> job;
  if (route && route->handler) {
    const ClientConnection client{stream.socket().native_handle(), turn.version >= 11};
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
  co_return response;
}

// False when the connection ends with the reply.
asio::awaitable<bool> Server::State::send_reply(beast::tcp_stream& stream, RequestTurn& turn,
                                                HttpResponse& response) {
  const bool head_only = !turn.routed.route && turn.request->method == "HEAD";
  const bool sent = co_await reply(stream, response, turn.version, turn.keep_alive, head_only);
  if (sent && turn.keep_alive) co_return true;
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_return false;
}

asio::awaitable<void> Server::State::upgrade(beast::tcp_stream& stream, beast::flat_buffer& early,
                                             RequestTurn& turn, PeerPlaces::Place& connection) {
  stream.expires_never();
  websocket::stream<beast::tcp_stream> socket(std::move(stream));
  socket.set_option(websocket::stream_base::timeout{.handshake_timeout = std::chrono::seconds(30),
                                                    .idle_timeout = websocket::stream_base::none(),
                                                    .keep_alive_pings = false});
  socket.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    HttpResponse headers;
    add_security_headers(headers);
    for (const auto& [name, value] : headers.headers) response.set(name, value);
  }));
  auto [error] = co_await socket.async_accept(turn.full->get(), use_tuple);
  if (error) co_return;
  // Beast did the handshake; the frames are ours from here, starting with any the client sent
  // right behind its request.
  auto socket_connection = std::make_shared<WebSocketConnection>(
      std::move(socket.next_layer().socket()), beast::buffers_to_string(early.data()),
      std::move(*turn.unproven), std::move(connection));
  socket_connection->offer_places();
  std::thread([this, socket_connection, request = turn.request, route = turn.routed.route] {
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
