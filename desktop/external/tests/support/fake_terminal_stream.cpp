// The fake terminal service's stream side: WebSocket /sessions/{id}/stream.
#include "desktop/external/tests/support/fake_terminal_state.h"

namespace qel::desktop::external_test {

// Serves each WebSocket client with two coroutines over one shared FakeStream. serve_stream checks
// the request, upgrades it and registers the stream, then reads in place while a detached
// write_stream sends queued messages or generated flood data. The public methods change or read
// the shared state under its mutex; those that give the writer something new to do also cancel its
// wake timer. Incoming messages and pongs go into one received list in arrival order, and
// `changed` is notified for waiting tests. Ended streams stay in the list, marked `ended`.
asio::awaitable<void> FakeTerminalService::State::serve_stream(
    beast::tcp_stream stream, http::request<http::string_body> request) {
  const std::string target(request.target());
  const bool stream_path = target.starts_with("/sessions/") && target.ends_with("/stream");
  // The cookie header must equal this one pair exactly, so a request carrying a second cookie
  // beside it is refused too. The refusal is a plain HTTP answer sent before any upgrade.
  if (!stream_path || request[http::field::cookie] != "mirskd_session=" + token) {
    http::response<http::string_body> refusal{http::status::unauthorized, 11};
    refusal.keep_alive(false);
    refusal.body() = "unauthorized";
    refusal.prepare_payload();
    co_await http::async_write(stream, refusal, use);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  std::chrono::milliseconds delay;
  {
    // The delay is copied out so that the mutex is not held across the co_await below, where it
    // would block everyone else using the state.
    std::lock_guard lock(mutex);
    delay = stream_delay;
  }
  if (delay.count() > 0) {
    asio::steady_timer timer(stream.get_executor(), delay);
    co_await timer.async_wait(use);
  }
  auto conn = std::make_shared<FakeStream>(stream.release_socket());
  // With no idle timeout and no automatic pings, a silent client stays connected and the pings
  // sent are those queued through ping().
  conn->ws.set_option(websocket::stream_base::timeout{
      .handshake_timeout = std::chrono::seconds(30),
      .idle_timeout = websocket::stream_base::none(),
      .keep_alive_pings = false});
  conn->ws.read_message_max(64 * 1024 * 1024);
  auto [accept_error] = co_await conn->ws.async_accept(request, use);
  if (accept_error) co_return;
  {
    // Index and insertion share one lock, so the index equals the stream's position: the first
    // accepted stream gets 0, the next 1.
    std::lock_guard lock(mutex);
    conn->index = streams.size();
    streams.push_back(conn);
    changed.notify_all();
  }
  // Plain pointers: the state owns the stream, which owns this callback.
  conn->ws.control_callback([self = this, index = conn->index](websocket::frame_type kind,
                                                                beast::string_view payload) {
    // Beast runs this callback from inside a read, so a pong is recorded only while read_stream
    // has a read pending.
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(self->mutex);
    self->received.push_back(
        {index, Received::pong, std::string(payload), std::chrono::steady_clock::now()});
    self->changed.notify_all();
  });
  auto executor = conn->ws.get_executor();
  asio::co_spawn(executor, write_stream(conn), asio::detached);
  co_await read_stream(conn);
}

asio::awaitable<void> FakeTerminalService::State::read_stream(std::shared_ptr<FakeStream> conn) {
  for (;;) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        // While reading is off no new read starts, so unread data backs up towards the client. The
        // flag is polled every 10 ms; a read already pending when it is cleared still delivers its
        // message.
        if (reading) break;
      }
      asio::steady_timer pause(conn->ws.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(use);
    }
    beast::flat_buffer buffer;
    auto [error, read] = co_await conn->ws.async_read(buffer, use);
    if (error) break;
    std::lock_guard lock(mutex);
    received.push_back({conn->index, conn->ws.got_binary() ? Received::binary : Received::text,
                        beast::buffers_to_string(buffer.data()),
                        std::chrono::steady_clock::now()});
    changed.notify_all();
  }
  // Any read error, a normal close included, ends the stream. `ended` is set before the cancel so
  // that a writer sleeping without a deadline wakes, sees it and returns.
  std::lock_guard lock(mutex);
  conn->ended = true;
  conn->wake.cancel();
  changed.notify_all();
}

// Each pass sends at most one message, taking the outbox before flood data. After a wait it starts
// over, because the outbox, the flood settings or `ended` may have changed meanwhile.
asio::awaitable<void> FakeTerminalService::State::write_stream(
    std::shared_ptr<FakeStream> conn) {
  for (;;) {
    std::optional<FakeStream::Outgoing> next;
    std::size_t flood = 0;
    std::chrono::microseconds interval{0};
    {
      std::lock_guard lock(mutex);
      if (conn->ended) co_return;
      if (!conn->outbox.empty()) {
        next = std::move(conn->outbox.front());
        conn->outbox.pop_front();
      }
      flood = flood_size;
      interval = flood_interval;
    }
    if (!next && flood > 0 && interval.count() > 0) {
      // A paced flood: wait for the message's turn (woken early by a message to send). A
      // stream that fell more than a second behind starts its schedule again from now.
      const auto now = asio::steady_timer::clock_type::now();
      // A stream 0.4 s behind keeps its schedule and catches up by sending without pauses; one 1.5
      // s behind drops the backlog.
      if (conn->flood_due < now - std::chrono::seconds(1)) conn->flood_due = now;
      if (conn->flood_due > now) {
        conn->wake.expires_at(conn->flood_due);
        co_await conn->wake.async_wait(use);
        continue;
      }
      // Stepping from the due time, not from now, keeps the average rate: with a 5 ms interval, a
      // message due at 10.000 s but sent at 10.003 s is followed by one due at 10.005 s.
      conn->flood_due += interval;
    }
    if (!next && flood > 0) {
      std::string bytes(flood, '\0');
      for (std::size_t i = 0; i < flood; ++i) {
        // The pattern runs on across message borders: at offset 249, four bytes are 249, 250, 0,
        // 1.
        bytes[i] = static_cast<char>((conn->flood_offset + i) % 251);
      }
      conn->flood_offset += flood;
      next = FakeStream::Outgoing{FakeStream::Outgoing::binary, std::move(bytes)};
    }
    if (!next) {
      // With nothing to send, only a cancel of this timer ends the wait.
      conn->wake.expires_at(asio::steady_timer::time_point::max());
      co_await conn->wake.async_wait(use);
      continue;
    }
    beast::error_code error;
    switch (next->kind) {
      case FakeStream::Outgoing::ping:
        std::tie(error) = co_await conn->ws.async_ping(
            websocket::ping_data(next->bytes.data(), next->bytes.size()), use);
        break;
      case FakeStream::Outgoing::close:
        // Messages queued behind a close are not sent, because the writer returns here. Marking
        // the stream as ended is left to the reader, whose read then fails.
        std::tie(error) = co_await conn->ws.async_close(websocket::close_code::normal, use);
        co_return;
      default:
        conn->ws.binary(next->kind == FakeStream::Outgoing::binary);
        std::tie(error, std::ignore) =
            co_await conn->ws.async_write(asio::buffer(next->bytes), use);
    }
    if (error) co_return;
  }
}

// Without an index, every stream that has not ended gets its own copy of the message.
void FakeTerminalService::State::post_to_streams(std::optional<std::size_t> index,
                                                 FakeStream::Outgoing message) {
  std::lock_guard lock(mutex);
  for (auto& conn : streams) {
    if (conn->ended || (index && conn->index != *index)) continue;
    conn->outbox.push_back(message);
    // A timer must not be used from two threads at once, so the cancel runs on the stream's
    // executor. The message is already queued by then, and the captured `conn` keeps the stream
    // alive until the handler has run.
    asio::post(conn->ws.get_executor(), [conn] { conn->wake.cancel(); });
  }
}

// Drops the TCP connections without a close frame. Setting `ended` here lowers open_streams() at
// once, before the readers notice.
void FakeTerminalService::State::close_stream_sockets() {
  std::lock_guard lock(mutex);
  for (auto& conn : streams) {
    beast::error_code ignored;
    beast::get_lowest_layer(conn->ws).socket().close(ignored);
    conn->ended = true;
  }
}

// Affects requests that reach the delay later; one already waiting keeps the value it copied.
void FakeTerminalService::set_stream_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->stream_delay = delay;
}

std::size_t FakeTerminalService::open_streams() const {
  std::lock_guard lock(state_->mutex);
  std::size_t open = 0;
  for (const auto& conn : state_->streams) open += conn->ended ? 0 : 1;
  return open;
}

// Counts ended streams as well: two accepted with one ended gives 2 here and 1 from
// open_streams().
std::size_t FakeTerminalService::accepted_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams.size();
}

// Waits for exactly `count`, so more open streams do not satisfy it. The count is checked before
// the deadline, so a zero timeout still looks once.
bool FakeTerminalService::wait_open_streams(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (open_streams() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakeTerminalService::send(bool binary, std::string bytes, std::optional<std::size_t> index) {
  state_->post_to_streams(
      index, {binary ? FakeStream::Outgoing::binary : FakeStream::Outgoing::text,
              std::move(bytes)});
}

void FakeTerminalService::ping(std::string payload) {
  state_->post_to_streams(std::nullopt, {FakeStream::Outgoing::ping, std::move(payload)});
}

// Size 0 stops the flood, and a zero interval sends without pacing. The cancel wakes idle or paced
// writers so that they pick up the new values.
void FakeTerminalService::set_flood(std::size_t size, std::chrono::microseconds interval) {
  std::lock_guard lock(state_->mutex);
  state_->flood_size = size;
  state_->flood_interval = interval;
  for (auto& conn : state_->streams) {
    asio::post(conn->ws.get_executor(), [conn] { conn->wake.cancel(); });
  }
}

void FakeTerminalService::set_reading(bool reading) {
  std::lock_guard lock(state_->mutex);
  state_->reading = reading;
}

// The close goes to the back of each outbox, so messages queued earlier are sent first.
void FakeTerminalService::close_streams() {
  state_->post_to_streams(std::nullopt, {FakeStream::Outgoing::close, {}});
}

std::vector<FakeTerminalService::Received> FakeTerminalService::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

// Counts everything received since the start, pongs included, not just what arrives after the
// call.
bool FakeTerminalService::wait_received(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->received.size() >= count; });
}

}  // namespace qel::desktop::external_test
