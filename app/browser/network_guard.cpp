#include "app/browser/network_guard.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <cstring>
#include <thread>

#include "app/browser/address_class.h"
#include "app/browser/proxy_request.h"

namespace qel::app::browser {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A request head larger than this is not a browser's.
constexpr std::size_t HEAD_LIMIT = 64 * 1024;
constexpr std::string_view REFUSED =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 45\r\nConnection: "
    "close\r\n\r\nOnly public websites are reachable from here.";
constexpr std::string_view UNREACHABLE =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view BAD_REQUEST =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view TUNNEL_OPEN = "HTTP/1.1 200 Connection established\r\n\r\n";

std::string errno_text(int error) { return std::strerror(error); }

// One proxied connection: the browser's socket, the destination's, and the watch that closes
// both once nothing has moved on them for the idle time-out. Everything runs on the guard's one
// thread.
struct Connection {
  Connection(asio::io_context& io, tcp::socket accepted, std::chrono::milliseconds idle)
      : client(std::move(accepted)), server(io), timer(io), idle_time_out(idle) {}

  tcp::socket client;
  tcp::socket server;
  asio::steady_timer timer;
  std::chrono::milliseconds idle_time_out;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  // The tasks still using the sockets; the watch ends with the last of them.
  int users = 0;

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
      connection->close();
      co_return;
    }
  }
}

asio::awaitable<void> pump(std::shared_ptr<Connection> connection, bool from_client) {
  Use use(connection);
  tcp::socket& from = from_client ? connection->client : connection->server;
  tcp::socket& to = from_client ? connection->server : connection->client;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [read_error, count] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (read_error) break;
    connection->moved();
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), count), use_tuple);
    if (write_error) break;
    connection->moved();
  }
  error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
  from.shutdown(tcp::socket::shutdown_receive, ignored);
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

  // The first public address of the name, looked up once; none when the name itself is not a
  // public-web name or it has no public address.
  asio::awaitable<std::optional<asio::ip::address>> checked_address(const std::string& host) {
    if (!guard_host_allowed(host)) co_return std::nullopt;
    for (const auto& address : co_await look_up(host))
      if (public_address(address)) co_return address;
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

  asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    Use use(connection);
    tcp::socket& client = connection->client;
    std::string head;
    auto [read_error, head_size] =
        co_await asio::async_read_until(client, asio::dynamic_buffer(head, HEAD_LIMIT), "\r\n\r\n", use_tuple);
    if (read_error) co_return;
    const std::string early = head.substr(head_size);
    head.resize(head_size);

    const auto request = read_proxy_request(head);
    if (!request) {
      co_await asio::async_write(client, asio::buffer(BAD_REQUEST), use_tuple);
      co_return;
    }
    const auto address = co_await checked_address(request->host);
    if (!address) {
      co_await asio::async_write(client, asio::buffer(REFUSED), use_tuple);
      co_return;
    }
    const tcp::endpoint endpoint = options.upstream ? *options.upstream : tcp::endpoint(*address, request->port);
    if (!co_await connect(connection->server, endpoint)) {
      co_await asio::async_write(client, asio::buffer(UNREACHABLE), use_tuple);
      co_return;
    }
    connection->moved();
    const std::string first = request->tunnel ? std::string(TUNNEL_OPEN) : std::string();
    if (!first.empty()) {
      auto [error, written] = co_await asio::async_write(client, asio::buffer(first), use_tuple);
      if (error) co_return;
    }
    const std::string opening = request->tunnel ? early : request->forwarded_head + early;
    if (!opening.empty()) {
      auto [error, written] = co_await asio::async_write(connection->server, asio::buffer(opening), use_tuple);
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
  return std::unique_ptr<NetworkGuard>(new NetworkGuard(std::move(state)));
}

NetworkGuard::~NetworkGuard() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t NetworkGuard::port() const { return state_->port; }

std::string NetworkGuard::proxy_uri() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

}  // namespace qel::app::browser
