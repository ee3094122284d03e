// The upstream WebSocket on Beast. Everything on the socket happens on the upstream's own
// thread; the owner's calls post work there and wait for it.
#include "desktop/external/upstream.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <optional>
#include <thread>

namespace qel::desktop::external {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Failed operations return their error_code in a tuple instead of throwing.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr auto CLOSE_LIMIT = std::chrono::seconds(1);

// Works in two phases: connect() runs the handshake on the caller's thread, then start() hands io_
// to the upstream's own thread. After that, other threads reach the socket, credits_ and writing_
// by posting to io_; closed_ is atomic because both sides read it.
class BeastUpstream : public Upstream {
 public:
  BeastUpstream(bool paced, Deliver deliver) : paced_(paced), deliver_(std::move(deliver)) {
    resume_.expires_at(asio::steady_timer::time_point::max());
  }
  ~BeastUpstream() override { close(false); }

  // `connected` refers to a local of connect(), which stays valid because connect() runs io_ until
  // this coroutine is done. Each early return leaves it false.
  asio::awaitable<void> handshake(Host host, std::string session, std::size_t limit,
                                  std::chrono::milliseconds time, bool& connected) {
    auto& lowest = beast::get_lowest_layer(socket_);
    // One deadline covers both connecting and the handshake: of 5 s, a connect that takes 2 s
    // leaves 3 s.
    lowest.expires_after(time);
    const std::uint16_t port = url_port(host.url);
    if (port == 0) co_return;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    auto [connect_error] = co_await lowest.async_connect(endpoint, use);
    if (connect_error) co_return;
    const std::string cookie = "mirskd_session=" + host.token;
    socket_.set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& request) { request.set("Cookie", cookie); }));
    socket_.set_option(websocket::stream_base::timeout{
        .handshake_timeout = websocket::stream_base::none(),
        .idle_timeout = websocket::stream_base::none(),
        .keep_alive_pings = false});
    socket_.read_message_max(limit);
    const std::string target = "/sessions/" + session + "/stream";
    const std::string address = authority(host);
    auto [handshake_error] = co_await socket_.async_handshake(address, target, use);
    if (handshake_error) co_return;
    // Without this the handshake deadline would still be armed and would cut off later reads.
    lowest.expires_never();
    connected = true;
  }

  // The first message needs no credit. When paced, each further read uses up one credit from
  // next(), so a next() called during deliver_ is already counted and the loop does not wait.
  asio::awaitable<void> read_loop() {
    for (;;) {
      beast::flat_buffer buffer;
      auto [error, read] = co_await socket_.async_read(buffer, use);
      // Checked before the error, so a read broken off by close() does not deliver `ended`.
      if (closed_) co_return;
      if (error) {
        deliver_(UpstreamMessage{});
        co_return;
      }
      const bool more = deliver_(UpstreamMessage{
          socket_.got_binary() ? UpstreamMessage::Kind::binary : UpstreamMessage::Kind::text,
          beast::buffers_to_string(buffer.data())});
      if (!more) co_return;
      if (!paced_) continue;
      // A loop, because close() also cancels the timer and waking alone does not prove that a
      // credit came.
      while (credits_ == 0) {
        resume_.expires_at(asio::steady_timer::time_point::max());
        co_await resume_.async_wait(use);
        if (closed_) co_return;
      }
      --credits_;
    }
  }

  void start() {
    // The guard keeps io_.run() going after read_loop returns, so that posted sends and the close
    // still execute.
    work_.emplace(io_.get_executor());
    asio::co_spawn(io_, read_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  void next() override {
    asio::post(io_, [this] {
      ++credits_;
      resume_.cancel();
    });
  }

  // Blocks the caller until the write completes. Called from inside deliver_ it can only time out,
  // since the thread it waits for is its own.
  bool send(bool binary, const std::string& bytes, std::chrono::milliseconds limit) override {
    if (closed_) return false;
    // The promise and the data are shared with the handlers because the caller may time out and
    // leave while the write is still running. That message may yet go out.
    auto done = std::make_shared<std::promise<bool>>();
    auto sent = done->get_future();
    auto data = std::make_shared<std::string>(bytes);
    asio::post(io_, [this, binary, data, done] {
      // The socket allows one write at a time; a second is refused rather than queued, also while
      // a timed-out one is unfinished.
      if (writing_) {
        done->set_value(false);
        return;
      }
      writing_ = true;
      socket_.binary(binary);
      socket_.async_write(asio::buffer(*data), [this, data, done](error_code error, std::size_t) {
        writing_ = false;
        done->set_value(!error);
      });
    });
    if (sent.wait_for(limit) != std::future_status::ready) return false;
    return sent.get();
  }

  void close(bool handshake) override {
    // The first caller posts the shutdown, later ones just wait for the thread. A call on the
    // upstream thread itself, as from deliver_, must not join and returns without waiting.
    if (closed_.exchange(true)) {
      if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
      return;
    }
    asio::post(io_, [this, handshake] {
      resume_.cancel();
      // Closing the socket makes pending operations complete with an error, and releasing the
      // guard then lets run() return, which the join depends on.
      auto drop = [this] {
        error_code ignored;
        beast::get_lowest_layer(socket_).socket().close(ignored);
        work_.reset();
      };
      // A close frame waits behind a pending write, so only an idle socket gets one.
      if (handshake && !writing_ && socket_.is_open()) {
        // Bounds the wait for a peer that never answers; on expiry async_close fails and drop
        // still runs.
        beast::get_lowest_layer(socket_).expires_after(CLOSE_LIMIT);
        socket_.async_close(websocket::close_code::normal, [drop](error_code) { drop(); });
      } else {
        drop();
      }
    });
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // Declared before the socket and the timer so that it is destroyed after them.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> socket_{io_};

 private:
  bool paced_;
  Deliver deliver_;
  asio::steady_timer resume_{io_};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::atomic<bool> closed_{false};
  int credits_ = 0;       // upstream thread only
  bool writing_ = false;  // upstream thread only
};

}  // namespace

std::shared_ptr<Upstream> Upstream::connect(const Host& host, const std::string& session,
                                            std::size_t message_limit,
                                            std::chrono::milliseconds limit, bool paced,
                                            Deliver deliver) {
  try {
    auto upstream = std::make_shared<BeastUpstream>(paced, std::move(deliver));
    bool connected = false;
    Host copy = host;
    std::string id = session;
    asio::co_spawn(upstream->io_,
                   upstream->handshake(std::move(copy), std::move(id), message_limit, limit,
                                       connected),
                   asio::detached);
    // No work guard exists yet, so this returns once the handshake coroutine has ended.
    upstream->io_.run();
    if (!connected) return nullptr;
    // A context whose run() has finished needs restart(), otherwise the thread's run() would
    // return at once.
    upstream->io_.restart();
    upstream->start();
    return upstream;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace qel::desktop::external
