/*
 * Serves the catalog of external hosts and the stopping of their sessions, and registers these
 * routes together with the poll and stream routes. A stop passes its checks, sends the host a
 * DELETE, stores a "stopping" record in app.stops and leaves the outcome to a detached watcher
 * thread. That record is the shared state: the watcher replaces it, stop_status reads it, the
 * catalog marks sessions from it, and a repeated stop is answered from it.
 */
#include "desktop/external/routes.h"

#include <thread>

#include "desktop/app.h"
#include "desktop/external/hosts.h"
#include "desktop/external/poll.h"
#include "desktop/external/stops.h"
#include "desktop/external/stream.h"

namespace qel::desktop::external {
namespace {

using nlohmann::json;

HttpResponse json_reply(const json& value) {
  // Text from a host may hold invalid UTF-8; replace writes a substitute character where the
  // default handler would throw.
  return HttpResponse::json(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

const std::string& param(const HttpRequest& request, std::size_t index) {
  // Static, so the reference returned for a missing parameter stays valid after the call.
  static const std::string none;
  return index < request.params.size() ? request.params[index] : none;
}

// Each host's session list as it answered it, objects with a string "session_id" marked
// while a stop of that session is under way.
json catalog_entry(const App& app, const Host& host) {
  json sessions = json::array();
  std::string state = "offline";
  auto listed = host.call("GET", "/sessions");
  // A failed call and an answer that is not an array both leave the host offline with an empty
  // list.
  if (listed && listed->is_array()) {
    state = "connected";
    sessions = std::move(*listed);
    for (json& session : sessions) {
      if (!session.is_object()) continue;
      auto id = session.find("session_id");
      if (id == session.end() || !id->is_string()) continue;
      if (app.stops.stopping(host.id, id->get<std::string>())) session["stopping"] = true;
    }
  }
  return {{"id", host.id},
          {"name", host.name},
          {"device_id", host.device_id ? json(*host.device_id) : json(nullptr)},
          {"state", state},
          {"sessions", std::move(sessions)},
          {"transport", "mirsk-compat"},
          {"guarantees", {{"controller_fencing", false}, {"checkpoint_replay", false}}}};
}

HttpResponse catalog(App& app, const HttpRequest&) {
  json hosts = json::array();
  for (const Host& host : app.hosts) hosts.push_back(catalog_entry(app, host));
  return json_reply(json{{"hosts", std::move(hosts)}});
}

// Polls the host until it reports the session "exited", or until the limit has passed after
// an answer. Runs on a thread of its own, never joined.
void watch_stop(App& app, Host host, std::string session, std::uint64_t requested_at) {
  const auto deadline = std::chrono::steady_clock::now() + STOP_WATCH_LIMIT;
  const std::string path = "/sessions/" + session;
  for (;;) {
    auto reply = host.call("GET", path);
    // A failed call counts as no news: the loop goes on until the deadline, so a brief outage does
    // not end the watch.
    if (reply && reply->is_object()) {
      auto state = reply->find("state");
      if (state != reply->end() && *state == "exited") {
        app.stops.set(host.id, session,
                      {{"session", session},
                       {"state", "stopped"},
                       {"requested_at", requested_at},
                       {"owner_state", "exited"}});
        return;
      }
    }
    // Checked after the answer, so at least one poll is made and an exit seen in the last one
    // still counts as stopped.
    if (std::chrono::steady_clock::now() >= deadline) {
      app.stops.set(host.id, session,
                    {{"session", session},
                     {"state", "still_running"},
                     {"requested_at", requested_at},
                     {"reason", still_running_reason(STOP_WATCH_LIMIT)}});
      return;
    }
    std::this_thread::sleep_for(STOP_POLL_PAUSE);
  }
}

HttpResponse stop(App& app, const HttpRequest& request) {
  if (app.attach_only) return HttpResponse::text(403, "Shared view cannot stop sessions");
  const std::string& device = param(request, 0);
  const std::string& session = param(request, 1);
  if (!valid_session(session)) return HttpResponse::text(400, "Invalid session");
  auto found = host(app, device);
  if (!found) return found.error();
  if (auto record = app.stops.get(device, session)) {
    // A stop under way is answered with its stored record and sends no second DELETE; a stopped or
    // still_running record lets a new stop through.
    if ((*record)["state"] == "stopping") return json_reply(*record);
  }
  auto accepted = found->call("DELETE", "/sessions/" + session + "?actor=qel-terminal");
  // Nothing is stored yet, so a failed DELETE leaves any earlier record as it was.
  if (!accepted) return accepted.error();
  const std::uint64_t requested_at = chrono_now();
  json record{{"session", session}, {"state", "stopping"}, {"requested_at", requested_at}};
  // Stored before the watcher starts; the other way round, this could overwrite an outcome the
  // watcher had already written.
  app.stops.set(device, session, record);
  // The watcher owns its host and session, as request and found end with this call; app goes by
  // reference and must outlive the thread.
  std::thread(watch_stop, std::ref(app), std::move(*found), session, requested_at).detach();
  return json_reply(record);
}

HttpResponse stop_status(App& app, const HttpRequest& request) {
  const std::string& device = param(request, 0);
  const std::string& session = param(request, 1);
  if (!valid_session(session)) return HttpResponse::text(400, "Invalid session");
  auto record = app.stops.get(device, session);
  // The host is not looked up, so an unknown one also answers "none".
  return json_reply(record ? *record : json{{"session", session}, {"state", "none"}});
}

}  // namespace

std::string still_running_reason(std::chrono::seconds limit) {
  return "The host still reports this process running " + std::to_string(limit.count()) +
         " s after the stop request. Inspect it before stopping again.";
}

void add_external_routes(std::vector<Route>& routes) {
  routes.push_back({.method = "GET", .pattern = "/api/external", .handler = catalog});
  routes.push_back(
      {.method = "POST", .pattern = "/api/external/{device}/{id}/stop", .handler = stop});
  routes.push_back(
      {.method = "GET", .pattern = "/api/external/{device}/{id}/stop", .handler = stop_status});
  external_poll::add_poll_route(routes);
  add_stream_route(routes);
}

}  // namespace qel::desktop::external
