/*
 * Serves the presence journal over HTTP and passes events on to paired devices. Both POST handlers
 * first parse the body with read_seat_body and return its refusal as it stands; one then records
 * locally, the other rewrites the event's device, serialises the body again and calls the peer. A
 * std::exception thrown inside a handler's try block becomes a 500 with its text.
 */
#include "desktop/presence/presence_routes.h"

#include <chrono>
#include <exception>

#include "desktop/app.h"
#include "desktop/peers/device_exchange.h"
#include "desktop/peers/relay.h"
#include "desktop/presence/fold.h"
#include "desktop/presence/journal.h"
#include "desktop/presence/qel_dir.h"
#include "desktop/presence/seat_body.h"
#include "desktop/text/utf8.h"

namespace qel::desktop {
namespace {

using nlohmann::json;

constexpr std::size_t ROWS_SHOWN = 60;
constexpr std::chrono::milliseconds RELAY_TIMEOUT{5'000};

// Replies share the journal's line format, so malformed UTF-8 is replaced here instead of making
// the JSON dump throw.
HttpResponse json_reply(const json& value) { return HttpResponse::json(presence::line_of(value)); }

HttpResponse presence_get(App&, const HttpRequest&) {
  try {
    return json_reply(presence::recent_in(qel_dir(), ROWS_SHOWN));
  } catch (const std::exception& failure) {
    return HttpResponse::text(500, failure.what());
  }
}

HttpResponse presence_post(App&, const HttpRequest& request) {
  auto body = read_seat_body(request, "event", "PresenceEvent");
  if (!body) return body.error();
  try {
    auto recorded = presence::record_in(qel_dir(), body->seat, body->value);
    if (!recorded) return HttpResponse::text(400, recorded.message());
    return json_reply(*recorded);
  } catch (const std::exception& failure) {
    return HttpResponse::text(500, failure.what());
  }
}

HttpResponse presence_relay(App& app, const HttpRequest& request) {
  auto body = read_seat_body(request, "event", "PresenceEvent");
  if (!body) return body.error();
  try {
    json event = std::move(body->value);
    // An event that is neither object nor null cannot carry a device: it goes on unchanged
    // and the peer refuses it.
    if (event.is_object() || event.is_null()) event["device"] = relay_device_name(app.name);
    const std::string text =
        presence::line_of(json{{"event", std::move(event)}, {"seat", body->seat}});
    // The body is checked before the device is looked up, so a wrongly shaped body gets its 422
    // even when the device is unknown.
    const devices::Device* device = devices::find(app, request.params.at(0));
    if (device == nullptr) return HttpResponse::text(404, "Unknown device");
    auto reply = devices::call_within(*device, "POST", "/api/presence", text, RELAY_TIMEOUT);
    if (!reply) return HttpResponse::text(502, "Device unreachable");
    if (reply->first == 200) return json_reply(json{{"ok", true}});
    // The peer's text may hold any bytes, so it is made valid UTF-8 before it is passed on with
    // the peer's status.
    return peer_refusal(reply->first, lossy_utf8(reply->second));
  } catch (const std::exception& failure) {
    return HttpResponse::text(500, failure.what());
  }
}

}  // namespace

std::string relay_device_name(std::string_view name) {
  std::string kept;
  for (char c : name) {
    // The limit counts kept characters, not those read: "Home Box #2" gives "HomeBox2", and a name
    // with no fitting character gives an empty string.
    if (kept.size() == 40) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      kept += c;
    }
  }
  return kept;
}

void add_presence_routes(std::vector<Route>& routes) {
  routes.push_back({.method = "GET", .pattern = "/api/presence", .handler = presence_get});
  routes.push_back({.method = "POST", .pattern = "/api/presence", .handler = presence_post});
  routes.push_back({.method = "POST",
                    .pattern = "/api/devices/{device}/presence",
                    .handler = presence_relay});
}

}  // namespace qel::desktop
