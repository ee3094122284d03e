#pragma once
// A WebSocket after the upgrade, framed by our own reader: the read loop runs on the
// connection's strand and queues what it reads; the handler's own thread takes from the queue
// and writes through posted operations. The end of the client's stream ends the connection at
// once, also while a closing handshake is under way: a client that can no longer send cannot
// answer one. It holds its connection's place among its peer's, and while it waits for the
// capability, its place among the unproven sockets: another peer may take either until the
// capability is proven, and again once the handler is done.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/http/http.h"
#include "desktop/http/peer_places.h"
#include "desktop/http/websocket_frames.h"

namespace qel::desktop {

class WebSocketConnection : public WebSocket,
                            public std::enable_shared_from_this<WebSocketConnection> {
 public:
  // `early_bytes` are what the client sent right behind its upgrade request.
  WebSocketConnection(boost::asio::ip::tcp::socket socket, std::string early_bytes,
                      PeerPlaces::Place unproven, PeerPlaces::Place connection);

  Receive receive(std::string& message, std::chrono::milliseconds timeout) override;
  bool send_text(std::string_view text) override;
  bool send_within(std::string_view bytes, bool binary, std::chrono::milliseconds limit) override;
  void drop() override;
  void close(std::uint16_t code, std::string_view reason) override;
  void set_message_limit(std::size_t limit) override { limit_ = limit; }
  void report_control_frames(bool report) override { report_control_ = report; }
  bool last_was_binary() const override;
  void proven() override;

  // Once it is shared: until the capability is proven, another peer may take its places.
  void offer_places();
  // The handler has returned: the socket waits for nothing any more and only closes.
  void handler_ended();
  // Reads frames, once the handler first asks for a message or closes, until the client's
  // stream ends, the socket fails or the closing handshake is over.
  boost::asio::awaitable<void> read_frames();
  // Ends the socket when its handler returns without closing it.
  void finish();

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

  void take(ClientFrameEvent event);
  std::function<void()> ending();
  void reset();
  void start_reading();
  void start_close(std::string frame);
  void write(std::string bytes, std::function<void(bool)> done);
  void write_next();
  void shut_after_writes();
  void shut();
  void push(Event event);
  bool ended() const;
  bool is_closing() const;
  bool mark_closing();

  boost::asio::ip::tcp::socket socket_;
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
  boost::asio::steady_timer first_receive_;
  boost::asio::steady_timer closing_limit_;
  std::atomic<bool> reading_{false};
  std::atomic<std::size_t> limit_{std::numeric_limits<std::size_t>::max()};
  std::atomic<bool> report_control_{false};
};

}  // namespace qel::desktop
