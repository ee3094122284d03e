/*
 * Carries one external session between a page's WebSocket and the host's stream. check_stream
 * refuses bad paths before the upgrade; bridge then authenticates the page, connects upstream and
 * hands both to a Bridge. Two sources fill the shared inbox, read_page on its own thread and the
 * upstream callback, while the calling thread empties it one message per turn. Typing and resizing
 * pass only through admitted, which asks the shared grants under this connection's random id. When
 * a turn returns false, run releases control, closes both sides and joins the reader.
 */
#include "desktop/external/stream.h"

#include <openssl/crypto.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "desktop/app.h"
#include "desktop/external/bridge_inbox.h"
#include "desktop/external/hosts.h"
#include "desktop/external/random_id.h"
#include "desktop/external/upstream.h"

namespace qel::desktop::external {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Side = BridgeInbox::Side;
using Kind = BridgeMessage::Kind;

constexpr auto AUTH_LIMIT = 5s;
constexpr auto CONNECT_LIMIT = 8s;
constexpr auto RELAY_LIMIT = 5s;
constexpr auto NOTICE_INTERVAL = 1s;
constexpr auto NO_WAIT_LIMIT = std::chrono::hours(24);  // replies to the page wait as long as it takes

bool same_secret(const std::string& given, const std::string& capability) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // matched. The sizes must be equal first, as it reads given.size() bytes from both buffers.
  return given.size() == capability.size() &&
         CRYPTO_memcmp(given.data(), capability.data(), given.size()) == 0;
}

bool authenticated(WebSocket& page, const std::string& capability) {
  std::string first;
  if (page.receive(first, AUTH_LIMIT) != WebSocket::Receive::message) return false;
  if (page.last_was_binary()) return false;
  // With exceptions off, bad JSON yields a discarded value, which is no object and fails the next
  // check.
  const json message = json::parse(first, nullptr, false);
  if (!message.is_object()) return false;
  auto type = message.find("type");
  auto token = message.find("token");
  return type != message.end() && *type == "auth" && token != message.end() &&
         token->is_string() && same_secret(token->get<std::string>(), capability);
}

std::string control_message(json fields) {
  fields["type"] = "control";
  return fields.dump();
}

// One bridge from its authenticated page to the host's stream; returns when either side ends.
class Bridge {
 public:
  Bridge(App& app, WebSocket& page, Host host, std::string session, std::string id)
      : app_(app),
        page_(page),
        host_(std::move(host)),
        session_(std::move(session)),
        id_(std::move(id)),
        random_(std::random_device{}()) {}

  void run(std::shared_ptr<BridgeInbox> inbox, std::shared_ptr<Upstream> upstream) {
    inbox_ = std::move(inbox);
    upstream_ = std::move(upstream);
    std::thread reader([this] { read_page(); });
    while (turn()) {
    }
    // Frees control for other views at once instead of leaving it to the idle expiry.
    app_.grants.release(host_.id, session_, id_);
    page_.close(1000, "");
    // Also ends read_page's loop, so this has to come before the join.
    inbox_->stop();  // neither reader waits on a full slot any more
    upstream_->close(false);
    reader.join();
  }

 private:
  void read_page() {
    while (!inbox_->stopped()) {
      std::string message;
      // The short wait lets the loop notice a stopped inbox within about 200 ms while the page is
      // silent.
      switch (page_.receive(message, 200ms)) {
        case WebSocket::Receive::message:
          inbox_->put(Side::page, {page_.last_was_binary() ? Kind::binary : Kind::text,
                                   std::move(message)});
          break;
        case WebSocket::Receive::closed:
          inbox_->put(Side::page, {});
          return;
        default:
          break;
      }
    }
  }

  // Handles one message; false ends the bridge.
  bool turn() {
    auto ready = inbox_->wait(1s);
    if (!ready.page && !ready.host) return true;
    // With both sides ready a random bit picks one, so steady host output cannot starve the page's
    // input; with one side ready, no bit is drawn.
    bool host_first = ready.host && (!ready.page || (random_() & 1) == 0);
    if (host_first) {
      BridgeMessage message = inbox_->take(Side::host);
      if (message.kind == Kind::ended) return false;
      if (!page_.send_within(message.bytes, message.kind == Kind::binary, RELAY_LIMIT)) {
        return false;
      }
      // Asked for only after the page's send has succeeded, so a slow page holds back the paced
      // upstream.
      upstream_->next();
      return true;
    }
    return from_page(inbox_->take(Side::page));
  }

  bool from_page(const BridgeMessage& message) {
    if (message.kind == Kind::ended) return false;
    // Returning true without admission drops the input but keeps the bridge going.
    if (message.kind == Kind::binary) return admitted() ? relay(message) : true;
    const json value = json::parse(message.bytes, nullptr, false);
    if (!value.is_object()) return false;
    auto type_field = value.find("type");
    if (type_field == value.end() || !type_field->is_string()) return false;
    const std::string type = type_field->get<std::string>();
    if (type == "take_control") {
      auto takeover = value.find("takeover");
      // Only the JSON value true takes over; 1 or "true" counts as no takeover.
      const bool take_over = takeover != value.end() && *takeover == true;
      auto taken = app_.grants.take(host_.id, session_, id_, take_over);
      if (auto* generation = std::get_if<std::uint64_t>(&taken)) {
        // Clears the notice timer, so a later loss of control is reported at the first refused
        // input.
        notice_at_.reset();
        return reply(control_message({{"state", "granted"}, {"generation", *generation}}));
      }
      return reply(control_message(
          {{"state", "refused"}, {"reason", control::reason(std::get<control::Refusal>(taken))}}));
    }
    if (type == "release_control") {
      app_.grants.release(host_.id, session_, id_);
      return reply(control_message({{"state", "observing"}}));
    }
    if (type == "resize" || type == "claim_resize" || type == "release_resize") {
      return admitted() ? relay(message) : true;
    }
    // These reach the host without typing control, so a page that only observes can send them too.
    if (type == "pause" || type == "resume" || type == "ping") return relay(message);
    return false;  // "auth" again, or a type nobody knows
  }

  // Admission: false drops the message, with a notice at most once a second. A failed notice
  // ends the bridge at the next turn through the page's end.
  bool admitted() {
    auto refusal = app_.grants.admit(host_.id, session_, id_);
    if (!refusal) {
      notice_at_.reset();
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    // With refusals at 0, 0.4 and 1 s, notices go out at 0 and 1 s; the input at 0.4 s is dropped
    // without one.
    if (!notice_at_ || now - *notice_at_ >= NOTICE_INTERVAL) {
      notice_at_ = now;
      reply(control_message({{"state", "observing"}, {"reason", control::reason(*refusal)}}));
    }
    return false;
  }

  bool relay(const BridgeMessage& message) {
    return upstream_->send(message.kind == Kind::binary, message.bytes, RELAY_LIMIT);
  }

  bool reply(const std::string& text) { return page_.send_within(text, false, NO_WAIT_LIMIT); }

  App& app_;
  WebSocket& page_;
  Host host_;
  std::string session_;
  std::string id_;
  std::shared_ptr<BridgeInbox> inbox_;
  std::shared_ptr<Upstream> upstream_;
  std::optional<std::chrono::steady_clock::time_point> notice_at_;
  std::minstd_rand random_;
};

std::optional<HttpResponse> check_stream(App& app, const HttpRequest& request) {
  if (request.params.size() < 2 || !valid_session(request.params[1])) {
    return HttpResponse::empty(400);
  }
  if (!host(app, request.params[0])) return HttpResponse::empty(404);
  return std::nullopt;
}

void bridge(App& app, const HttpRequest& request, WebSocket& page) {
  // Set before the first read, so the limit holds for the auth message too.
  page.set_message_limit(PAGE_MESSAGE_LIMIT);
  auto found = host(app, request.params.at(0));
  if (!found) return;
  const std::string session = request.params.at(1);
  // Comes before Upstream::connect, so a page without the capability opens no stream on the host.
  if (!authenticated(page, app.capability)) {
    page.close(1000, "");
    return;
  }
  page.proven();
  // The host's messages wait in the inbox until the loop takes them.
  auto inbox = std::make_shared<BridgeInbox>();
  auto upstream = Upstream::connect(
      *found, session, HOST_MESSAGE_LIMIT, CONNECT_LIMIT, /*paced=*/true,
      [inbox](UpstreamMessage message) {
        // Any kind but binary and text becomes ended, which stops the bridge when it is taken.
        inbox->put(Side::host, {message.kind == UpstreamMessage::Kind::binary ? Kind::binary
                                : message.kind == UpstreamMessage::Kind::text ? Kind::text
                                                                              : Kind::ended,
                                std::move(message.bytes)});
        return true;
      });
  if (!upstream) {
    page.send_within(R"({"type":"upstream_unavailable"})", false, NO_WAIT_LIMIT);
    page.drop();
    return;
  }
  auto id = random_id();
  // Without an id the grants could not tell this connection from others, so the new upstream is
  // closed and the page dropped.
  if (!id) {
    upstream->close(false);
    page.drop();
    return;
  }
  Bridge running(app, page, *found, session, *id);
  running.run(std::move(inbox), std::move(upstream));
}

}  // namespace

void add_stream_route(std::vector<Route>& routes) {
  routes.push_back({.method = "GET",
                    .pattern = "/api/external/{device}/{id}/stream",
                    .websocket_handler = bridge,
                    .upgrade_check = check_stream});
}

}  // namespace qel::desktop::external
