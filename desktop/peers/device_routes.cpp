/*
 * Answers the browser's requests about devices, partly from this service's own state and partly by
 * calling the peer. A handler takes the device id from the path, checks its input before it opens
 * a connection, and then forwards a request to the matching route on the peer. Most forwarding
 * goes through `relay`, whose error is already a finished HTTP response; the device list and the
 * browser command call the exchange layer themselves because they treat failures or timeouts
 * differently. A peer on loopback shares this machine, so its process figures come from the local
 * resource snapshot.
 */
#include "desktop/peers/device_routes.h"

#include <optional>
#include <string_view>
#include <variant>

#include "desktop/app.h"
#include "desktop/storage/private_file.h"
#include "desktop/peers/device_exchange.h"
#include "desktop/peers/relay.h"
#include "desktop/sessions/keeper_gateway.h"
#include "desktop/sessions/process_usage.h"
#include "desktop/sessions/resource_feed.h"
#include "desktop/text/utf8.h"
#include "protocol/codec.h"
#include "protocol/strict_json.h"

namespace qel::desktop {
namespace {

using nlohmann::json;

// The replace handler turns invalid UTF-8 inside a string into U+FFFD; the default handler would
// throw, and one bad name from a peer would lose the whole reply.
HttpResponse json_reply(const json& value) {
  return HttpResponse::json(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

HttpResponse relayed(const Result<json, HttpResponse>& reply) {
  if (!reply) return reply.error();
  return json_reply(*reply);
}

const std::string& param(const HttpRequest& request, std::size_t index) {
  // Static, so that the returned reference stays valid after the call when the index is past the
  // last parameter.
  static const std::string none;
  return index < request.params.size() ? request.params[index] : none;
}

// One probe of a device: its entry's state and can_create.
std::pair<std::string, bool> probe(const devices::Device& device) {
  auto reply = devices::call(device, "GET", "/api/sessions", std::nullopt);
  // A second attempt is made only when the call itself failed. An answer with any status, even a
  // refusal, is taken as it is.
  if (!reply) reply = devices::call(device, "GET", "/api/sessions", std::nullopt);
  if (!reply) return {"offline", false};
  if (reply->first != 200) return {"refused", false};
  // Parsing without exceptions gives a discarded value for bad JSON, which is not an object. The
  // device then still counts as connected, because it answered 200, but with can_create false.
  const json body = json::parse(reply->second, nullptr, false);
  bool can_create = false;
  if (body.is_object()) {
    auto member = body.find("can_create");
    if (member != body.end() && member->is_boolean()) can_create = member->get<bool>();
  }
  return {"connected", can_create};
}

json entry(std::string_view id, std::string_view name, std::string_view kind, bool local,
           std::string_view state, bool can_create) {
  return {{"id", id},       {"name", name},   {"kind", kind},
          {"local", local}, {"state", state}, {"can_create", can_create}};
}

// The session's own process id, when the peer gave a non-negative integer.
std::optional<std::uint64_t> session_pid(const json& session) {
  auto pid = session.find("pid");
  if (pid == session.end()) return std::nullopt;
  if (pid->is_number_unsigned()) return pid->get<std::uint64_t>();
  // Parsed text stores a non-negative integer as unsigned, which the line above takes; this branch
  // covers a signed value and keeps a negative one from wrapping into a huge process id.
  if (pid->is_number_integer() && pid->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(pid->get<std::int64_t>());
  }
  return std::nullopt;
}

// A loopback device runs on this machine: its sessions' processes are in this service's own
// resource snapshot.
void add_usage(App& app, json& reply) {
  if (!reply.is_object()) return;
  auto sessions = reply.find("sessions");
  if (sessions == reply.end() || !sessions->is_array()) return;
  // Optional so that it can be built inside the locked block and used after it. The mutex is held
  // only while the snapshot is read, not during the walk over the sessions.
  std::optional<session_summary::ProcessUsage> usage;
  {
    std::lock_guard lock(app.resources->mutex);
    usage.emplace(app.resources->value);
  }
  for (json& session : *sessions) {
    // The list comes from a peer, so each entry's shape is checked; indexing a string or a number
    // by key would throw.
    if (!session.is_object()) continue;
    // Replaces any "usage" the peer sent. A session without a usable pid still gets the member,
    // from a lookup with no id.
    session["usage"] = usage->of(session_pid(session));
  }
}

}  // namespace

BodyResult<VeskBrowse> read_vesk_browse(const HttpRequest& request) {
  auto body = json_body(request);
  if (!body) return body.error();
  if (body->is_array()) {
    // The length is tested before either element is indexed.
    if (body->size() != 2) return wrong_shape("invalid length, expected struct VeskBrowse");
    if (!(*body)[0].is_string()) return wrong_shape("`seat` must be a string");
    return VeskBrowse{(*body)[0].get<std::string>(), (*body)[1]};
  }
  if (!body->is_object()) return wrong_shape("expected struct VeskBrowse");
  auto seat = body->find("seat");
  if (seat == body->end()) return wrong_shape("missing field `seat`");
  if (!seat->is_string()) return wrong_shape("`seat` must be a string");
  auto cmd = body->find("cmd");
  // Only an absent `cmd` is refused; an explicit null is a value and is passed on.
  if (cmd == body->end()) return wrong_shape("missing field `cmd`");
  return VeskBrowse{seat->get<std::string>(), *cmd};
}

HttpResponse device_list(App& app, const HttpRequest&) {
  json list = json::array();
  // This service comes first and is not probed. It can create sessions unless it runs attach-only.
  list.push_back(entry("local", app.name, app.kind, true, "connected", !app.attach_only));
  // Devices are probed one after another in list order, so the response waits for the sum of the
  // probes, up to two calls for each device.
  for (const devices::Device& device : app.devices) {
    auto [state, can_create] = probe(device);
    list.push_back(entry(device.id, device.name, device.kind, false, state, can_create));
  }
  return json_reply({{"devices", std::move(list)}});
}

HttpResponse remote_sessions(App& app, const HttpRequest& request) {
  const std::string& device = param(request, 0);
  auto reply = relay(app, device, "GET", "/api/sessions", std::nullopt);
  if (!reply) return reply.error();
  // `relay` returns just the JSON, so the device is looked up again to learn its address.
  const devices::Device* found = devices::find(app, device);
  if (found != nullptr && found->address.loopback()) add_usage(app, *reply);
  return json_reply(*reply);
}

HttpResponse remote_create(App& app, const HttpRequest& request) {
  // The request's own body is not read; the peer receives an empty JSON object.
  return relayed(relay(app, param(request, 0), "POST", "/api/sessions", std::string_view("{}")));
}

HttpResponse remote_operation(App& app, const HttpRequest& request) {
  auto operation = decoded_body(request, protocol::decode_operation);
  if (!operation) return operation.error();
  // This service's own attach-only setting decides here, before the peer is contacted.
  if (app.attach_only && std::holds_alternative<protocol::op::Stop>(*operation)) {
    return HttpResponse::text(403, "Shared view cannot stop sessions");
  }
  const std::string& id = param(request, 1);
  // The id is joined to the peer's path below, so it must pass this check first.
  if (!valid_session_id(id)) return HttpResponse::text(400, "Invalid session");
  // The peer gets the decoded operation encoded afresh, not the caller's bytes. `relay` also looks
  // into this text to choose its timeout.
  const std::string body = protocol::encode(*operation);
  return relayed(relay(app, param(request, 0), "POST", "/api/sessions/" + id, body));
}

HttpResponse device_resources(App& app, const HttpRequest& request) {
  const std::string& device = param(request, 0);
  const devices::Device* found = devices::find(app, device);
  // "local" cannot be a paired id, so `find` returns null for it and the first test has to catch
  // it. A loopback device is answered here without a call, so this works even when that device is
  // down.
  if (device == "local" || (found != nullptr && found->address.loopback())) {
    return resource_snapshot(app);
  }
  return relayed(relay(app, device, "GET", "/api/resources", std::nullopt));
}

HttpResponse remote_vesk_browse(App& app, const HttpRequest& request) {
  auto browse = read_vesk_browse(request);
  if (!browse) return browse.error();
  std::string body;
  // Encoding has its own try block because a failure here comes from the caller's data and is a
  // 400; an exception further down becomes a 500. This `dump` is strict and throws on invalid
  // UTF-8.
  try {
    body = json{{"seat", browse->seat}, {"cmd", browse->cmd}}.dump();
  } catch (const std::exception& error) {
    return HttpResponse::text(400, error.what());
  }
  try {
    const devices::Device* found = devices::find(app, param(request, 0));
    if (found == nullptr) return HttpResponse::text(404, "Unknown device");
    // Called directly instead of through `relay`, for the longer BROWSE_TIMEOUT and because the
    // peer's own text is passed on with a refusal, where `relay` puts a fixed sentence.
    auto reply = devices::call_within(*found, "POST", "/api/vesk/browse", body, BROWSE_TIMEOUT);
    if (!reply) return HttpResponse::text(502, "Device unreachable");
    std::string text = lossy_utf8(reply->second);
    if (reply->first != 200) return peer_refusal(reply->first, std::move(text));
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return HttpResponse::text(502, "Device sent an invalid reply");
    return json_reply(value);
  } catch (const std::exception& error) {
    return HttpResponse::text(500, error.what());
  }
}

// The order of the placeholders in a pattern is the order of `params`: the handlers read {device}
// at index 0 and {id} at index 1, so a changed pattern needs a changed handler.
void add_device_routes(std::vector<Route>& routes) {
  routes.push_back({.method = "GET", .pattern = "/api/devices", .handler = device_list});
  routes.push_back(
      {.method = "GET", .pattern = "/api/devices/{device}/sessions", .handler = remote_sessions});
  routes.push_back(
      {.method = "POST", .pattern = "/api/devices/{device}/sessions", .handler = remote_create});
  routes.push_back({.method = "POST",
                    .pattern = "/api/devices/{device}/sessions/{id}",
                    .handler = remote_operation});
  routes.push_back(
      {.method = "GET", .pattern = "/api/devices/{device}/resources", .handler = device_resources});
  routes.push_back({.method = "POST",
                    .pattern = "/api/devices/{device}/vesk/browse",
                    .handler = remote_vesk_browse});
}

}  // namespace qel::desktop
