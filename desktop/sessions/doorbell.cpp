/*
 * Relays a keeper's subscription stream to a WebSocket client as short JSON events. The
 * connection's handler reads the auth message, then the subscribe message, and starts a detached
 * thread that reads the keeper's socket. The two then share just an EventChannel, held by
 * shared_ptr so that it lives until both have let go. Either side can end the relay: the thread
 * marks the sender done after its last event, and the handler marks the receiver gone, which makes
 * the thread's next put fail.
 */
#include "desktop/sessions/doorbell.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "desktop/sessions/keeper_gateway.h"
#include "protocol/frame.h"

namespace qel::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MESSAGE_LIMIT = 4'096;
constexpr std::size_t EVENT_CAPACITY = 64;
constexpr std::chrono::milliseconds CLIENT_DEADLINE = 5s;
constexpr std::chrono::milliseconds KEEPER_READ_TIMEOUT = 40s;
constexpr std::chrono::milliseconds KEEPER_CONNECT_TIMEOUT = 3s;
// How long the relay waits for an event before it looks at the client again.
constexpr std::chrono::milliseconds EVENT_WAIT = 20ms;
// Zero makes the look at the client a check, not a wait, so it does not delay events.
constexpr std::chrono::milliseconds CLIENT_POLL = 0ms;

const char* const SESSION_UNAVAILABLE =
    R"({"reason":"session unavailable","type":"unsupported"})";
const char* const PREDATES_PUSH =
    R"({"reason":"this keeper predates push; polling","type":"unsupported"})";

// The bounded queue between the keeper thread and the connection: a put waits while 64 events
// wait, and fails once the connection has gone, so the thread never blocks for good.
class EventChannel {
 public:
  bool put(std::string event) {
    std::unique_lock lock(mutex_);
    // The departed receiver is part of the condition because nobody would empty a full queue after
    // that, and the put would wait forever.
    changed_.wait(lock, [&] { return events_.size() < EVENT_CAPACITY || receiver_gone_; });
    if (receiver_gone_) return false;
    events_.push_back(std::move(event));
    // Puts and takes wait on the same condition variable, so all waiters are woken and each checks
    // its own condition.
    changed_.notify_all();
    return true;
  }
  // Events already queued are still delivered; take reports closed only when the queue is empty.
  void sender_done() {
    std::lock_guard lock(mutex_);
    sender_done_ = true;
    changed_.notify_all();
  }
  void receiver_gone() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    changed_.notify_all();
  }

  enum class Take { event, nothing_yet, closed };
  Take take(std::string& event, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return !events_.empty() || sender_done_; });
    // The queue is looked at before sender_done_, so a last event put just before the sender
    // finished is not lost.
    if (!events_.empty()) {
      event = std::move(events_.front());
      events_.pop_front();
      changed_.notify_all();
      return Take::event;
    }
    return sender_done_ ? Take::closed : Take::nothing_yet;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> events_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
};

void set_timeout(int fd, int option, std::chrono::milliseconds duration) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(duration.count() / 1000);
  // The remainder below a second becomes microseconds: 1500 ms gives 1 s and 500000 us. A value of
  // zero turns the socket's time-out off.
  value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// The arguments are taken by value because the detached thread can outlive the handler that
// started it.
void run_keeper_subscription(std::shared_ptr<EventChannel> channel, std::filesystem::path socket,
                             std::uint64_t after) {
  int fd = connect_unix(socket, KEEPER_CONNECT_TIMEOUT);
  if (fd < 0) {
    // The event goes in before sender_done, so the client learns the reason before the relay
    // closes.
    channel->put(SESSION_UNAVAILABLE);
    channel->sender_done();
    return;
  }
  // The bound applied to the connect only: the subscription itself has no write time-out.
  set_timeout(fd, SO_SNDTIMEO, 0ms);
  set_timeout(fd, SO_RCVTIMEO, KEEPER_READ_TIMEOUT);
  protocol::Request request{protocol::PROTOCOL_VERSION, protocol::op::Subscribe{after}};
  if (protocol::write_message(fd, request)) {
    for (;;) {
      // The deadline is computed anew for each response, so it bounds the silence between two
      // responses and not the length of the subscription.
      auto response = protocol::read_message<protocol::Response>(
          fd, std::chrono::steady_clock::now() + KEEPER_READ_TIMEOUT);
      if (!response) break;
      auto event = doorbell_event(*response);
      if (!event) break;
      // A last event is queued first and then ends the loop without another read.
      if (!channel->put(std::move(event->text)) || event->last) break;
    }
  }
  ::close(fd);
  channel->sender_done();
}

std::optional<nlohmann::json> json_object(const std::string& message) {
  // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
  // line turns into none.
  auto value = nlohmann::json::parse(message, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool has_type(const nlohmann::json& value, const char* type) {
  auto member = value.find("type");
  return member != value.end() && member->is_string() && member->get_ref<const std::string&>() == type;
}

// One client message before relaying: a text message within the deadline, or none.
std::optional<std::string> next_text(WebSocket& socket) {
  std::string message;
  if (socket.receive(message, CLIENT_DEADLINE) != WebSocket::Receive::message) return std::nullopt;
  if (socket.last_was_binary()) return std::nullopt;
  return message;
}

void ring_doorbell(App& app, const HttpRequest& request, WebSocket& socket) {
  socket.set_message_limit(MESSAGE_LIMIT);
  socket.report_control_frames(true);
  // The order matters: the subscribe message is not read until the auth message has passed, and a
  // failure at either step closes the socket before any keeper is contacted.
  auto auth = next_text(socket);
  if (!auth || !authenticates(*auth, app.capability)) return socket.close(0, "");
  socket.proven();
  auto subscribe = next_text(socket);
  // A missing message and a malformed one both leave this empty and take the same exit.
  std::optional<std::uint64_t> after;
  if (subscribe) after = subscribe_position(*subscribe);
  if (!after) return socket.close(0, "");
  socket.report_control_frames(false);

  auto path = session_path(app.state_dir, request.params.empty() ? "" : request.params[0]);
  if (!path) return socket.close(0, "");
  auto channel = std::make_shared<EventChannel>();
  std::thread(run_keeper_subscription, channel, *path, *after).detach();

  auto last_client_look = std::chrono::steady_clock::now();
  for (bool open = true; open;) {
    std::string event;
    // The wait is bounded, so the loop also comes round to the client check while the keeper is
    // silent.
    switch (channel->take(event, EVENT_WAIT)) {
      case EventChannel::Take::event:
        open = socket.send_text(event);
        break;
      case EventChannel::Take::closed:
        open = false;
        break;
      case EventChannel::Take::nothing_yet:
        break;
    }
    // The client is looked at between events as well, so a steady stream of output cannot
    // keep a departed client's doorbell open.
    auto now = std::chrono::steady_clock::now();
    // The client is checked at most once per 20 ms: with an event every 5 ms, that is about every
    // fourth round.
    if (open && now - last_client_look >= EVENT_WAIT) {
      last_client_look = now;
      std::string message;
      auto received = socket.receive(message, CLIENT_POLL);
      // The client has nothing more to say after subscribing, so a further message ends the relay
      // just as a close does.
      if (received == WebSocket::Receive::message || received == WebSocket::Receive::closed) {
        open = false;
      }
    }
  }
  // This wakes a thread waiting in put on a full queue; one that is reading from the keeper
  // notices at its next put.
  channel->receiver_gone();
  socket.close(0, "");
}

std::optional<HttpResponse> refuse_bad_id(App& app, const HttpRequest& request) {
  // The emptiness test comes first so that params[0] is not read from an empty list.
  if (request.params.empty() || !session_path(app.state_dir, request.params[0])) {
    return HttpResponse::empty(400);
  }
  return std::nullopt;
}

}  // namespace

std::optional<DoorbellEvent> doorbell_event(const protocol::Response& response) {
  if (auto* frame = std::get_if<protocol::response::Frame>(&response)) {
    // Data takes precedence over the exited flag: a frame with both is announced as output and is
    // not the last event. Epoch 2 and next 4096 give {"epoch":2,"next":4096,"type":"output"}.
    if (!frame->data.empty()) {
      return DoorbellEvent{R"({"epoch":)" + std::to_string(frame->geometry_epoch) +
                               R"(,"next":)" + std::to_string(frame->next) +
                               R"(,"type":"output"})",
                           false};
    }
    if (frame->exited) return DoorbellEvent{R"({"type":"exited"})", true};
    return DoorbellEvent{R"({"type":"heartbeat"})", false};
  }
  if (std::holds_alternative<protocol::response::Error>(response)) {
    return DoorbellEvent{PREDATES_PUSH, true};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> subscribe_position(const std::string& message) {
  auto value = json_object(message);
  if (!value || !has_type(*value, "subscribe")) return std::nullopt;
  auto after = value->find("after");
  // The parser stores non-negative integers as unsigned, so 0 and 7 pass while -1, 1.5 and "7"
  // give none.
  if (after == value->end() || !after->is_number_unsigned()) return std::nullopt;
  return after->get<std::uint64_t>();
}

bool authenticates(const std::string& message, const std::string& capability) {
  auto value = json_object(message);
  if (!value || !has_type(*value, "auth")) return false;
  auto token = value->find("token");
  if (token == value->end() || !token->is_string()) return false;
  const auto& text = token->get_ref<const std::string&>();
  // CRYPTO_memcmp reads the same number of bytes from both buffers, so the sizes must be equal
  // before it is called.
  return text.size() == capability.size() &&
         CRYPTO_memcmp(text.data(), capability.data(), text.size()) == 0;
}

void add_doorbell_route(std::vector<Route>& routes) {
  Route route;
  route.method = "GET";
  route.pattern = "/api/sessions/{id}/doorbell";
  route.websocket_handler = ring_doorbell;
  route.upgrade_check = refuse_bad_id;
  routes.push_back(std::move(route));
}

}  // namespace qel::desktop
