#include "app/browser/network_guard.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <cstring>
#include <thread>

#include "app/browser/address_class.h"
#include "app/browser/guard_answer.h"
#include "app/browser/http_message.h"
#include "app/browser/local_network.h"
#include "app/browser/own_addresses.h"
#include "app/browser/proxy_request.h"

namespace qel::app::browser {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A request head larger than this is not a browser's.
constexpr std::size_t HEAD_LIMIT = 64 * 1024;
// The guard's own answers carry GUARD_FIELD, so that the pane never takes them for a page or
// a download of the destination.
constexpr std::string_view REFUSED =
    "HTTP/1.1 403 Forbidden\r\nX-QEL-Guard: refused\r\nContent-Type: text/plain\r\nContent-Length: "
    "45\r\nConnection: close\r\n\r\nOnly public websites are reachable from here.";
constexpr std::string_view UNREACHABLE =
    "HTTP/1.1 502 Bad Gateway\r\nX-QEL-Guard: unreachable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The destination took the idle time-out without answering a request. A silent close would
// not do: the browser sends a request whose kept connection closed before any answer once more,
// and a page that hangs would be asked twice.
constexpr std::string_view TIMED_OUT =
    "HTTP/1.1 504 Gateway Timeout\r\nX-QEL-Guard: timed out\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view BAD_REQUEST =
    "HTTP/1.1 400 Bad Request\r\nX-QEL-Guard: bad request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
static_assert(REFUSED.find(GUARD_FIELD) != std::string_view::npos &&
              UNREACHABLE.find(GUARD_FIELD) != std::string_view::npos &&
              TIMED_OUT.find(GUARD_FIELD) != std::string_view::npos &&
              BAD_REQUEST.find(GUARD_FIELD) != std::string_view::npos);
constexpr std::string_view TUNNEL_OPEN = "HTTP/1.1 200 Connection established\r\n\r\n";

std::string errno_text(int error) { return std::strerror(error); }

// One proxied connection: the browser's socket, the destination's, and the watch that closes
// both once nothing has moved on them for the idle time-out. Everything runs on the guard's one
// thread.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(asio::io_context& io, tcp::socket accepted, std::chrono::milliseconds idle)
      : client(std::move(accepted)), server(io), timer(io), idle_time_out(idle) {}

  tcp::socket client;
  tcp::socket server;
  asio::steady_timer timer;
  std::chrono::milliseconds idle_time_out;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  // The tasks still using the sockets; the watch ends with the last of them.
  int users = 0;
  // What the browser waits for from the destination: nothing; the connection or the head of an
  // answer, where the guard can answer in the destination's place; or an answer to the bytes it
  // last sent through a tunnel, where the guard cannot.
  enum class Awaiting { nothing, answer, answer_in_tunnel };
  Awaiting awaiting = Awaiting::nothing;
  // The watch's idle time-out passed while the browser waited.
  bool answer_timed_out = false;

  void moved() { last_activity = std::chrono::steady_clock::now(); }

  void close() {
    error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
};

// Held by each task that uses a connection's sockets.
class Use {
 public:
  explicit Use(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) { ++connection_->users; }
  ~Use() {
    if (--connection_->users == 0) connection_->timer.cancel();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  std::shared_ptr<Connection> connection_;
};

asio::awaitable<void> watch_idle(std::shared_ptr<Connection> connection) {
  for (;;) {
    if (connection->users == 0) co_return;
    connection->timer.expires_at(connection->last_activity + connection->idle_time_out);
    co_await connection->timer.async_wait(use_tuple);
    if (std::chrono::steady_clock::now() >= connection->last_activity + connection->idle_time_out) {
      // The browser takes a kept connection that closes before any answer for a lost one and
      // sends its request again. A plain request gets the guard's own answer instead, once the
      // destination's side is closed; a tunnel stays open for one more time-out, so that the
      // pane's time-out of a page load, as long as the guard's, ends the load first.
      if (connection->awaiting != Connection::Awaiting::nothing && !connection->answer_timed_out) {
        connection->answer_timed_out = true;
        connection->moved();
        if (connection->awaiting == Connection::Awaiting::answer) {
          error_code ignored;
          connection->server.close(ignored);
        }
        continue;
      }
      connection->close();
      co_return;
    }
  }
}

// While the browser waits for an answer it sends nothing on its connection (it does not
// pipeline requests), so the connection turning readable then means that it closed: the person
// stopped the load. Both connections are closed at once, or the destination's would stay open
// until the idle time-out. Bytes that arrive instead end the watch.
asio::awaitable<void> watch_browser_leaving(std::shared_ptr<Connection> connection) {
  for (;;) {
    auto [error] = co_await connection->client.async_wait(tcp::socket::wait_read, use_tuple);
    if (error == asio::error::operation_aborted) co_return;
    if (!error) {
      char byte;
      const ssize_t count =
          ::recv(connection->client.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (count > 0) co_return;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    }
    connection->close();
    co_return;
  }
}

// Watches the browser's connection for as long as it lives, while the guard itself does not
// read from that connection.
class BrowserWatch {
 public:
  explicit BrowserWatch(const std::shared_ptr<Connection>& connection) : connection_(*connection) {
    asio::co_spawn(connection->client.get_executor(), watch_browser_leaving(connection),
                   asio::detached);
  }
  // The watch's wait is then the only operation on the browser's connection.
  ~BrowserWatch() {
    error_code ignored;
    connection_.client.cancel(ignored);
  }
  BrowserWatch(const BrowserWatch&) = delete;
  BrowserWatch& operator=(const BrowserWatch&) = delete;

 private:
  Connection& connection_;
};

asio::awaitable<void> pump(std::shared_ptr<Connection> connection, bool from_client) {
  Use use(connection);
  tcp::socket& from = from_client ? connection->client : connection->server;
  tcp::socket& to = from_client ? connection->server : connection->client;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [read_error, count] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (read_error) break;
    connection->moved();
    connection->awaiting = from_client ? Connection::Awaiting::answer_in_tunnel : Connection::Awaiting::nothing;
    if (!from_client) connection->answer_timed_out = false;
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), count), use_tuple);
    if (write_error) break;
    connection->moved();
  }
  error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
  from.shutdown(tcp::socket::shutdown_receive, ignored);
}

// Moves one message body from `from` to `to`: first what `buffer` already holds of it, then
// what arrives, never reading past its end; bytes after it stay in `buffer`. False when either
// side failed or the body is malformed.
asio::awaitable<bool> relay_body(Connection& connection, tcp::socket& from, tcp::socket& to, std::string& buffer,
                                 const BodyLength& body, std::string prefix = {}) {
  auto send_prefix = [&]() -> asio::awaitable<bool> {
    if (prefix.empty()) co_return true;
    auto [error, written] = co_await asio::async_write(to, asio::buffer(prefix), use_tuple);
    co_return !error;
  };
  if (body.kind == BodyLength::Kind::none) co_return co_await send_prefix();
  std::array<char, 16 * 1024> chunk;
  std::uint64_t left = body.bytes;
  ChunkedBody chunked;
  auto send = [&](std::string_view bytes) -> asio::awaitable<bool> {
    auto [error, written] = co_await asio::async_write(to, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    if (!error) connection.moved();
    co_return !error;
  };
  // How much of `bytes` belongs to the body.
  auto part_of_body = [&](std::string_view bytes) -> std::size_t {
    switch (body.kind) {
      case BodyLength::Kind::fixed: {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
        left -= count;
        return count;
      }
      case BodyLength::Kind::chunked:
        return chunked.take(bytes);
      default:
        return bytes.size();
    }
  };
  auto done = [&] {
    return (body.kind == BodyLength::Kind::fixed && left == 0) || chunked.finished() || chunked.failed();
  };
  // The head before it and what already arrived of the body go out in one write.
  if (!buffer.empty()) {
    const std::size_t count = part_of_body(buffer);
    const std::string first = prefix + buffer.substr(0, count);
    buffer.erase(0, count);
    if (!co_await send(first)) co_return false;
  } else if (!co_await send_prefix()) {
    co_return false;
  }
  while (!done()) {
    const std::size_t wanted = body.kind == BodyLength::Kind::fixed
                                   ? static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()))
                                   : chunk.size();
    auto [error, count] = co_await from.async_read_some(asio::buffer(chunk.data(), wanted), use_tuple);
    if (error) co_return body.kind == BodyLength::Kind::until_close && error == asio::error::eof;
    connection.moved();
    const std::string_view read(chunk.data(), count);
    const std::size_t taken = part_of_body(read);
    buffer.append(read.substr(taken));
    if (!co_await send(read.substr(0, taken))) co_return false;
  }
  co_return !chunked.failed();
}

// Reads a complete head from `from` into `head`, taking it off the front of `buffer`; what came
// after it stays there. Reads as much as is there at once, so a small answer's body usually
// arrives with its head.
asio::awaitable<bool> read_head(Connection& connection, tcp::socket& from, std::string& buffer, std::string& head) {
  std::size_t searched = 0, end;
  while ((end = buffer.find("\r\n\r\n", searched)) == std::string::npos) {
    if (buffer.size() > HEAD_LIMIT) co_return false;
    searched = buffer.size() < 3 ? 0 : buffer.size() - 3;
    std::array<char, 16 * 1024> chunk;
    auto [error, count] = co_await from.async_read_some(asio::buffer(chunk), use_tuple);
    if (error) co_return false;
    connection.moved();
    buffer.append(chunk.data(), count);
  }
  head = buffer.substr(0, end + 4);
  buffer.erase(0, end + 4);
  co_return true;
}

}  // namespace

struct NetworkGuard::State {
  NetworkGuardOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(use_tuple);
      if (error == asio::error::operation_aborted) co_return;
      if (error) continue;
      // Asio accepts without close-on-exec.
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      // Relayed bytes go on at once: with Nagle's algorithm a small write waits for the
      // browser's delayed acknowledgement of the one before.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<Connection>(io, std::move(socket), options.idle_time_out);
      asio::co_spawn(io, serve(connection), asio::detached);
      asio::co_spawn(io, watch_idle(connection), asio::detached);
    }
  }

  asio::awaitable<std::vector<asio::ip::address>> look_up(const std::string& host) {
    std::vector<asio::ip::address> addresses;
    if (options.hosts) {
      if (auto found = options.hosts->find(host); found != options.hosts->end()) addresses = found->second;
      co_return addresses;
    }
    tcp::resolver resolver(io);
    auto [error, results] = co_await resolver.async_resolve(host, "", use_tuple);
    if (!error)
      for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
    co_return addresses;
  }

  // The first public address of the name that is neither this computer nor its local network,
  // looked up once; none when the name itself is not a public-web name or it has no such
  // address. This computer's addresses and the kernel's routes are read after the lookup, just
  // before the connection, as they are then; when they cannot be read, nothing is reached.
  asio::awaitable<std::optional<asio::ip::address>> checked_address(const std::string& host,
                                                                    std::uint16_t port) {
    if (!guard_host_allowed(host)) co_return std::nullopt;
    const auto addresses = co_await look_up(host);
    const auto own = own_addresses();
    if (!own) co_return std::nullopt;
    for (const auto& address : addresses)
      if (public_address(address) && reach(address, port, *own) == Reach::public_web)
        co_return address;
    co_return std::nullopt;
  }

  asio::awaitable<bool> connect(tcp::socket& socket, const tcp::endpoint& endpoint) {
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return false;
    error_code error;
    socket.assign(endpoint.protocol(), fd, error);
    if (error) {
      ::close(fd);
      co_return false;
    }
    auto [connect_error] = co_await socket.async_connect(endpoint, use_tuple);
    if (connect_error) co_return false;
    socket.set_option(tcp::no_delay(true), error);
    co_return true;
  }

  // Serves the browser's requests on one connection: a tunnel, or plain requests one at a
  // time, each host checked and looked up before its request goes out.
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    Use use(connection);
    tcp::socket& client = connection->client;
    std::string from_client, head;
    if (!co_await read_head(*connection, client, from_client, head)) co_return;
    std::optional<tcp::endpoint> connected;  // the server of the previous request
    std::string connected_host;
    std::uint16_t connected_port = 0;
    for (;;) {
      const auto request = read_proxy_request(head);
      const auto body = request && !request->tunnel ? request_body(head) : std::optional<BodyLength>(BodyLength{});
      if (!request || !body) {
        co_await asio::async_write(client, asio::buffer(BAD_REQUEST), use_tuple);
        co_return;
      }
      const bool reused = connected && connected_host == request->host && connected_port == request->port && !request->tunnel;
      if (!reused) {
        const auto address = co_await checked_address(request->host, request->port);
        if (!address) {
          co_await asio::async_write(client, asio::buffer(REFUSED), use_tuple);
          co_return;
        }
        error_code ignored;
        connection->server.close(ignored);
        const tcp::endpoint endpoint = options.upstream ? *options.upstream : tcp::endpoint(*address, request->port);
        connection->awaiting = Connection::Awaiting::answer;
        std::optional<BrowserWatch> watch(std::in_place, connection);
        const bool reached = co_await connect(connection->server, endpoint);
        watch.reset();
        connection->awaiting = Connection::Awaiting::nothing;
        if (!reached) {
          co_await asio::async_write(client, asio::buffer(connection->answer_timed_out ? TIMED_OUT : UNREACHABLE),
                                     use_tuple);
          co_return;
        }
        connection->moved();
        connected = endpoint;
        connected_host = request->host;
        connected_port = request->port;
      }
      if (request->tunnel) {
        auto [error, written] = co_await asio::async_write(client, asio::buffer(TUNNEL_OPEN), use_tuple);
        if (error) co_return;
        co_await relay_both_ways(connection, from_client, {});
        co_return;
      }
      if (!co_await exchange(*connection, *request, *body, from_client, reused)) co_return;
      if (!co_await read_head(*connection, client, from_client, head)) co_return;
    }
  }

  // One plain request and its answer. True when the connection stays open for the next
  // request; an upgraded connection is relayed both ways and then ends. When a server
  // connection kept from an earlier request turns out closed before any answer, the browser's
  // connection is closed without one too, as the server did, so the browser retries the
  // request on a new connection.
  asio::awaitable<bool> exchange(Connection& connection, const ProxyRequest& request, const BodyLength& body,
                                 std::string& from_client, bool reused) {
    tcp::socket &client = connection.client, &server = connection.server;
    {
      auto [error, written] = co_await asio::async_write(server, asio::buffer(request.forwarded_head), use_tuple);
      if (error) co_return false;
    }
    if (!request.upgrade && !co_await relay_body(connection, client, server, from_client, body)) co_return false;
    // The whole request went out: until its answer has come, the browser sends nothing more
    // unless it leaves.
    std::optional<BrowserWatch> watch(std::in_place, connection.shared_from_this());
    std::string from_server, head;
    std::optional<ResponseHead> response;
    connection.awaiting = Connection::Awaiting::answer;
    // Interim answers ("100 Continue") come before the final one.
    do {
      if (!co_await read_head(connection, server, from_server, head)) {
        if (connection.answer_timed_out) co_await asio::async_write(client, asio::buffer(TIMED_OUT), use_tuple);
        else if (head.empty() && !reused) co_await asio::async_write(client, asio::buffer(UNREACHABLE), use_tuple);
        co_return false;
      }
      response = read_response_head(head, request.method);
      if (!response) co_return false;
      if (response->status >= 200) break;
      auto [error, written] = co_await asio::async_write(client, asio::buffer(head), use_tuple);
      if (error) co_return false;
    } while (response->status != 101);
    connection.awaiting = Connection::Awaiting::nothing;
    if (response->status == 101 || request.upgrade) {
      watch.reset();
      if (response->status != 101) from_server.insert(0, head);
      co_await relay_both_ways(connection.shared_from_this(), from_client, from_server);
      co_return false;
    }
    if (!co_await relay_body(connection, server, client, from_server, response->body, head)) co_return false;
    co_return response->keep_alive && !request.close &&
              response->body.kind != BodyLength::Kind::until_close;
  }

  // Whatever each side already sent goes to the other, then both directions are relayed until
  // they end.
  asio::awaitable<void> relay_both_ways(std::shared_ptr<Connection> connection, std::string from_client,
                                        std::string from_server) {
    for (auto [bytes, to] : {std::pair{&from_client, &connection->server}, std::pair{&from_server, &connection->client}}) {
      if (bytes->empty()) continue;
      auto [error, written] = co_await asio::async_write(*to, asio::buffer(*bytes), use_tuple);
      if (error) co_return;
    }
    asio::co_spawn(io, pump(connection, true), asio::detached);
    asio::co_spawn(io, pump(connection, false), asio::detached);
  }
};

NetworkGuard::NetworkGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<NetworkGuard>> NetworkGuard::start(NetworkGuardOptions options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(errno_text(error));
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  state->port = ntohs(address.sin_port);
  error_code error;
  state->acceptor.assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return fail(error.message());
  }
  asio::co_spawn(state->io, state->accept_loop(), asio::detached);
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->io.run(); });
  // Named, so that top, perf and strace -p can pick out the guard's thread.
  pthread_setname_np(state->thread.native_handle(), "qel-guard");
  return std::unique_ptr<NetworkGuard>(new NetworkGuard(std::move(state)));
}

NetworkGuard::~NetworkGuard() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t NetworkGuard::port() const { return state_->port; }

std::string NetworkGuard::proxy_uri() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

}  // namespace qel::app::browser
