#pragma once
// The inside of the fake terminal service, shared by its HTTP side and its stream side.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/external/tests/support/fake_terminal_service.h"

namespace qel::desktop::external_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr auto use = asio::as_tuple(asio::use_awaitable);

// One accepted stream. Everything on its socket happens on its strand.
struct FakeStream {
  explicit FakeStream(tcp::socket socket)
      : ws(std::move(socket)), wake(ws.get_executor()) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  struct Outgoing {
    enum Kind { text, binary, ping, close } kind = text;
    std::string bytes;
  };
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake;  // cancelled when there is something to write
  std::deque<Outgoing> outbox;
  std::size_t index = 0;
  std::uint64_t flood_offset = 0;
  asio::steady_timer::time_point flood_due{};  // a paced flood's next message
  bool ended = false;
};

struct FakeTerminalService::State : std::enable_shared_from_this<State> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::string token = std::string(32, 'a') + std::string(32, 'F');

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int sessions_status = 200;
  std::string sessions_body = default_sessions_body();
  int delete_status = 200;
  std::string delete_body = R"({"accepted":true})";
  std::optional<int> exited_after = 1;
  std::map<std::string, std::optional<int>> exited_after_of;
  bool silent = false;
  std::map<std::string, int> polls;
  std::vector<Request> log;
  std::vector<std::shared_ptr<tcp::socket>> held;  // silent connections

  // The stream side, under `mutex`.
  std::chrono::milliseconds stream_delay{0};
  std::size_t flood_size = 0;
  std::chrono::microseconds flood_interval{0};  // 0: back to back
  bool reading = true;
  std::vector<std::shared_ptr<FakeStream>> streams;  // every accepted stream, by index
  std::vector<Received> received;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  http::response<http::string_body> answer(const http::request<http::string_body>& request);

  // Stream side (fake_terminal_stream.cpp).
  asio::awaitable<void> serve_stream(beast::tcp_stream stream,
                                     http::request<http::string_body> request);
  asio::awaitable<void> read_stream(std::shared_ptr<FakeStream> stream);
  asio::awaitable<void> write_stream(std::shared_ptr<FakeStream> stream);
  void post_to_streams(std::optional<std::size_t> index, FakeStream::Outgoing message);
  void close_stream_sockets();
};

}  // namespace qel::desktop::external_test
