/*
 * Carries one upgraded WebSocket between a handler's thread, which blocks in receive and the
 * sends, and the socket's executor, where frames are read and written. read_frames feeds client
 * bytes to the frame reader, and take turns each result into a queued event, a reply or the end of
 * the connection. The mutex guards what both sides touch, the event queue and the closing and
 * ended flags; the outgoing queue stays on the executor without a lock. read_frames has to be
 * waiting before the first receive or close, since these release it by cancelling its timer.
 */
#include "desktop/http/websocket_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "desktop/http/socket_reset.h"

namespace qel::desktop {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long the service waits, after its own close frame, for the client's: a client that is
// still connected but silent is let go after this. A client whose stream has ended is let go at
// once, whatever the handshake's state.
constexpr auto CLOSING_HANDSHAKE_LIMIT = std::chrono::seconds(30);

// Only the client's code is echoed, not its reason; a body too short for a code is answered with
// 1000. The bytes 0x03 0xE8 give 3 * 256 + 232 = 1000. Without the casts to unsigned char, a
// signed 0xE8 would turn negative and spoil the high byte.
std::string echo_close(const std::string& body) {
  if (body.size() < 2) return server_close_frame(1000, "");
  return server_close_frame(static_cast<std::uint16_t>((static_cast<unsigned char>(body[0]) << 8) |
                                                       static_cast<unsigned char>(body[1])),
                            "");
}

}  // namespace

WebSocketConnection::WebSocketConnection(tcp::socket socket, std::string early_bytes,
                                         PeerPlaces::Place unproven, PeerPlaces::Place connection)
    : socket_(std::move(socket)),
      early_bytes_(std::move(early_bytes)),
      unproven_(std::move(unproven)),
      connection_(std::move(connection)),
      first_receive_(socket_.get_executor()),
      closing_limit_(socket_.get_executor()) {
  // This timer never expires in practice: it is a gate that opens when it is cancelled.
  first_receive_.expires_at(asio::steady_timer::time_point::max());
}

WebSocket::Receive WebSocketConnection::receive(std::string& message,
                                                std::chrono::milliseconds timeout) {
  start_reading();
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return !events_.empty() || ended_; });
  // The queue is looked at before ended_, so messages that arrived before the end are still
  // delivered; closed is returned only once it is empty.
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

bool WebSocketConnection::send_text(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    if (ended_ || closing_) return false;
  }
  // Shared, because std::function needs a copyable callback and a promise can only be moved.
  auto done = std::make_shared<std::promise<bool>>();
  auto sent = done->get_future();
  auto frame = server_frame(0x1, text);
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), frame = std::move(frame), done]() mutable {
               self->write(std::move(frame), [done](bool ok) { done->set_value(ok); });
             });
  // Waits without a time limit for the write to finish, so it must not be called on the executor
  // that performs that write.
  return sent.get();
}

bool WebSocketConnection::send_within(std::string_view bytes, bool binary,
                                      std::chrono::milliseconds limit) {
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
  // After the limit, part of the frame may already be on the wire, so no other frame could follow
  // it and the connection is given up. A write that ends later still finds its promise, which the
  // callback keeps alive.
  if (sent.wait_for(limit) == std::future_status::ready && sent.get()) return true;
  drop();
  return false;
}

void WebSocketConnection::drop() {
  {
    std::lock_guard lock(mutex_);
    // Set directly, not through mark_closing, so that drop also cuts short a closing handshake
    // already under way.
    closing_ = true;
  }
  start_reading();
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->shut(); });
}

void WebSocketConnection::close(std::uint16_t code, std::string_view reason) {
  start_close(server_close_frame(code, reason));
}

bool WebSocketConnection::last_was_binary() const {
  std::lock_guard lock(mutex_);
  return last_binary_;
}

void WebSocketConnection::proven() {
  unproven_.leave();
  (void)connection_.may_not_be_taken();
}

void WebSocketConnection::offer_places() {
  // The callbacks hold a weak pointer to this object, which exists only once a shared_ptr owns it;
  // the constructor could not do this.
  unproven_.may_be_taken(ending());
  connection_.may_be_taken(ending());
}

void WebSocketConnection::handler_ended() {
  unproven_.leave();
  connection_.may_be_taken(ending());
}

asio::awaitable<void> WebSocketConnection::read_frames() {
  co_await first_receive_.async_wait(use_tuple);
  // The limit is read once, here: set_message_limit has no effect after the first receive or close
  // has opened the gate.
  ClientFrameReader reader(limit_.load());
  reader.add(early_bytes_);
  early_bytes_.clear();
  char chunk[16'384];
  for (;;) {
    // Checked before each event, since take may have shut the socket while the reader still holds
    // complete frames.
    if (ended()) co_return;
    auto event = reader.next();
    if (event.kind == ClientFrameEvent::Kind::none) {
      auto [error, got] = co_await socket_.async_read_some(asio::buffer(chunk), use_tuple);
      // The end of the client's stream arrives as an error too.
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

// Does nothing when a close has already begun.
void WebSocketConnection::finish() { start_close(server_close_frame(0, "")); }

// On the strand: one client frame event.
void WebSocketConnection::take(ClientFrameEvent event) {
  using Kind = ClientFrameEvent::Kind;
  // Once closing, messages and pings are dropped, but reading goes on so that the client's close
  // frame is still found.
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
std::function<void()> WebSocketConnection::ending() {
  // Weak, so that a place does not keep the connection alive, and posted, because the caller may
  // be on any thread while the socket belongs to the executor.
  return [weak = weak_from_this(), executor = socket_.get_executor()] {
    asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->reset();
    });
  };
}

// On the strand.
void WebSocketConnection::reset() {
  close_with_reset(socket_);
  shut();
}

void WebSocketConnection::start_reading() {
  // Only the first caller opens the gate.
  if (!reading_.exchange(true)) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this()] { self->first_receive_.cancel(); });
  }
}

void WebSocketConnection::start_close(std::string frame) {
  if (!mark_closing()) return;
  start_reading();
  asio::post(socket_.get_executor(), [self = shared_from_this(), frame = std::move(frame)] {
    self->write(frame, nullptr);
    self->closing_limit_.expires_after(CLOSING_HANDSHAKE_LIMIT);
    self->closing_limit_.async_wait([self](error_code error) {
      // When shut cancels the timer, the wait ends with an error and nothing is left to do.
      if (!error) self->shut();
    });
  });
}

// On the strand: queues bytes for the socket, written in order.
void WebSocketConnection::write(std::string bytes, std::function<void(bool)> done) {
  // The callback is still told of the failure, or a sender waiting on its future would hang.
  if (socket_closed_) {
    if (done) done(false);
    return;
  }
  outgoing_.push_back(Outgoing{std::move(bytes), std::move(done)});
  // One write runs at a time, or frames could interleave. A larger queue means that write_next is
  // already running and will reach this entry.
  if (outgoing_.size() == 1) write_next();
}

void WebSocketConnection::write_next() {
  // The entry stays at the front until its write completes, because the buffer only refers to its
  // bytes; appending to a deque does not move them.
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

void WebSocketConnection::shut_after_writes() {
  shut_when_written_ = true;
  // With writes pending, the last completion in write_next shuts the socket instead.
  if (outgoing_.empty()) shut();
}

// On the strand: the connection is over; pending writes fail.
void WebSocketConnection::shut() {
  // Errors are ignored because shut may run more than once, also on a socket that reset has
  // already closed.
  error_code ignored;
  socket_closed_ = true;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  closing_limit_.cancel();
  first_receive_.cancel();
  std::lock_guard lock(mutex_);
  // Set under the lock, so that a receive between its check and its wait cannot miss the wake-up.
  ended_ = true;
  changed_.notify_all();
}

void WebSocketConnection::push(Event event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

bool WebSocketConnection::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool WebSocketConnection::is_closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool WebSocketConnection::mark_closing() {
  std::lock_guard lock(mutex_);
  // Test and set happen under one lock: when the handler and the client close at the same moment,
  // one of them gets true and only that one sends a close frame.
  if (closing_ || ended_) return false;
  closing_ = true;
  return true;
}

}  // namespace qel::desktop
