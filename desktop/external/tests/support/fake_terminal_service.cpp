/*
 * Serves the HTTP side of the fake on two threads that run one io_context. The accept loop gives a
 * connection its own coroutine, which logs the request and then either passes an upgrade to the
 * stream side or writes one reply and ends. Tests change the replies and read the log from their
 * own threads, so both sides meet in State under its mutex. Stopping ends the threads first and
 * only then closes the sockets.
 */
#include "desktop/external/tests/support/fake_terminal_service.h"

#include <fcntl.h>

#include "desktop/external/tests/support/fake_terminal_state.h"

namespace qel::desktop::external_test {

std::string default_sessions_body() {
  return R"([{"session_id":"s_0123456789abcdef0123456789abcdef","title":"build","z":1},)"
         R"({"session_id":"s_fedcba9876543210fedcba9876543210","title":"logs","a":2}])";
}

asio::awaitable<void> FakeTerminalService::State::accept_loop() {
  for (;;) {
    // Each connection on a strand of its own: a stream's reader and writer share it.
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(io), use);
    // An accept error ends the loop for good: no later connection is taken.
    if (error) co_return;
    bool hold = false;
    {
      std::lock_guard lock(mutex);
      hold = silent;
      // Keeping the socket holds the connection open, so the client sees silence and not a close.
      // Turning silence off affects later connections only; these stay held until stop().
      if (hold) held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
    }
    if (hold) continue;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

http::response<http::string_body> FakeTerminalService::State::answer(
    const http::request<http::string_body>& request) {
  std::string target(request.target());
  std::string path = target.substr(0, target.find('?'));
  http::response<http::string_body> response;
  response.version(11);
  response.keep_alive(false);
  auto reply = [&](int status, std::string body) {
    response.result(static_cast<http::status>(status));
    // These statuses carry no body, so a configured one is dropped.
    if (status == 204 || status == 304) return;
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(body);
    response.prepare_payload();
  };
  if (request[http::field::authorization] != "Bearer " + token) {
    reply(401, "unauthorized");
    return response;
  }
  std::lock_guard lock(mutex);
  if (path == "/sessions" && request.method() == http::verb::get) {
    reply(sessions_status, sessions_body);
  } else if (path.starts_with("/sessions/") && request.method() == http::verb::delete_) {
    reply(delete_status, delete_body);
  } else if (path.starts_with("/sessions/") && request.method() == http::verb::get) {
    // 10 is the length of "/sessions/", so "/sessions/s_1" gives "s_1".
    const std::string id = path.substr(10);
    // A new id starts at 0, so its first poll is number 1. Polls are counted even while no rule
    // applies.
    const int poll = ++polls[id];
    auto own = exited_after_of.find(id);
    // An entry for the session wins even when it is empty, which means this session never exits
    // whatever the general rule says. With a rule of 3, polls 1 and 2 answer "running" and poll 3
    // onwards "exited".
    const std::optional<int> rule = own != exited_after_of.end() ? own->second : exited_after;
    const bool exited = rule && poll >= *rule;
    reply(200, std::string(R"({"session_id":")") + id + R"(","state":")" +
                   (exited ? "exited" : "running") + "\"}");
  } else {
    reply(404, "not found");
  }
  return response;
}

asio::awaitable<void> FakeTerminalService::State::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_error, read] = co_await http::async_read(stream, buffer, request, use);
  if (read_error) co_return;
  {
    // Logged before the token is checked, so refused requests are counted too. The lock must be
    // released before answer(), which takes the same non-recursive mutex.
    std::lock_guard lock(mutex);
    log.push_back({std::string(request.method_string()), std::string(request.target()),
                   std::string(request[http::field::authorization]),
                   std::string(request[http::field::cookie]),
                   std::string(request[http::field::host])});
    changed.notify_all();
  }
  // Upgrades branch off before answer(), whose bearer check would refuse a client that sends its
  // token in a cookie.
  if (websocket::is_upgrade(request)) {
    co_await serve_stream(std::move(stream), std::move(request));
    co_return;
  }
  auto response = answer(request);
  co_await http::async_write(stream, response, use);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

FakeTerminalService::FakeTerminalService(int port) : state_(std::make_shared<State>()) {
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                         static_cast<std::uint16_t>(port));
  state_->acceptor.open(endpoint.protocol());
  // Not inherited by the service a test starts later: a listener kept open there would take
  // connections that nobody accepts once this fake has stopped.
  ::fcntl(state_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Must precede bind: it lets a new fake take a port on which old connections still linger in
  // TIME_WAIT.
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen(128);
  // Spawned before the threads start, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  for (int i = 0; i < 2; ++i) state_->threads.emplace_back([state = state_] { state->io.run(); });
}

FakeTerminalService::~FakeTerminalService() { stop(); }

void FakeTerminalService::stop() {
  // No handler runs once the threads are joined, so the sockets can then be closed from this
  // thread without their strands. A second call, such as the destructor's after an explicit
  // stop(), finds nothing to join and ignores the close error.
  state_->io.stop();
  for (auto& thread : state_->threads) {
    if (thread.joinable()) thread.join();
  }
  beast::error_code ignored;
  state_->acceptor.close(ignored);
  state_->close_stream_sockets();
  std::lock_guard lock(state_->mutex);
  state_->held.clear();
}

// Asks the socket, since the constructor may have been given 0. It throws once stop() has closed
// the acceptor, so read the port or URL before that.
int FakeTerminalService::port() const { return state_->acceptor.local_endpoint().port(); }
std::string FakeTerminalService::url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/";
}
const std::string& FakeTerminalService::token() const { return state_->token; }

void FakeTerminalService::set_sessions_reply(int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->sessions_status = status;
  state_->sessions_body = std::move(body);
}
void FakeTerminalService::set_delete_reply(int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->delete_status = status;
  state_->delete_body = std::move(body);
}
void FakeTerminalService::set_exited_after(std::optional<int> polls) {
  std::lock_guard lock(state_->mutex);
  // Earlier polls still count: a session already polled five times reports "exited" on its next
  // poll when this is set to 3.
  state_->exited_after = polls;
}
void FakeTerminalService::set_exited_after(const std::string& session,
                                           std::optional<int> polls) {
  std::lock_guard lock(state_->mutex);
  state_->exited_after_of[session] = polls;
}
void FakeTerminalService::set_silent(bool silent) {
  std::lock_guard lock(state_->mutex);
  state_->silent = silent;
}

std::vector<FakeTerminalService::Request> FakeTerminalService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::size_t FakeTerminalService::count(const std::string& method,
                                       const std::string& target_prefix) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& request : state_->log) {
    // A prefix match: "/sessions" with GET also counts polls of single sessions and stream
    // upgrades.
    if (request.method == method && request.target.starts_with(target_prefix)) ++n;
  }
  return n;
}

bool FakeTerminalService::wait_count(const std::string& method, const std::string& target_prefix,
                                     std::size_t at_least,
                                     std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is checked before the deadline, so a zero timeout still succeeds when enough
  // requests are already logged. count() drops the lock between checks, which lets the serving
  // threads add to the log.
  while (count(method, target_prefix) < at_least) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qel::desktop::external_test
