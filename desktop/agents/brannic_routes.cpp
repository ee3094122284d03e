#include "desktop/agents/brannic_routes.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "desktop/agents/brannic_reads.h"
#include "desktop/app.h"
#include "desktop/query.h"

namespace qel::desktop {
namespace {

using nlohmann::json;

constexpr const char* OWNER_REQUIRED = "Owner workspace required";
constexpr const char* ROOM_OWNER_REQUIRED = "Room access requires the owner workspace";

// How a route answers a failed read: with the read's own sentence, or a fixed one.
struct Mapping {
  const char* task_failed;      // 500; nullptr: the failure's own description
  const char* fixed = nullptr;  // 502 with this sentence instead of the read's
};

HttpResponse answer(const Mapping& mapping, const std::function<decide::Reply()>& read) {
  try {
    decide::Reply reply = read();
    if (!reply) return HttpResponse::text(502, mapping.fixed ? mapping.fixed : reply.message());
    return HttpResponse::json(reply->dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const std::exception& failure) {
    return HttpResponse::text(500, mapping.task_failed
                                       ? mapping.task_failed
                                       : std::string("task failed: ") + failure.what());
  } catch (...) {
    return HttpResponse::text(500, mapping.task_failed ? mapping.task_failed : "task failed");
  }
}

HttpResponse brannic_rooms(App& app, const HttpRequest&) {
  if (app.attach_only) return HttpResponse::text(403, OWNER_REQUIRED);
  return answer({"Room catalog failed"}, decide::rooms);
}

HttpResponse brannic_inbox(App& app, const HttpRequest&) {
  if (app.attach_only) return HttpResponse::text(403, OWNER_REQUIRED);
  return answer({"Inbox reader failed", "Brannic inbox unavailable"}, decide::inbox);
}

HttpResponse brannic_waiting(App& app, const HttpRequest&) {
  if (app.attach_only) return HttpResponse::text(403, OWNER_REQUIRED);
  return answer({nullptr}, decide::waiting);
}

HttpResponse brannic_message(App& app, const HttpRequest& request) {
  if (app.attach_only) return HttpResponse::text(403, OWNER_REQUIRED);
  const std::string& id = request.params.at(0);
  if (!decide::valid_id(id)) return HttpResponse::text(400, "Invalid source id");
  return answer({"Source reader failed", "Brannic source unavailable"},
                [&] { return decide::message(id); });
}

HttpResponse brannic_thread_page(App& app, const HttpRequest& request) {
  std::optional<std::int64_t> before;
  if (auto refusal = read_query(request.query, {{.name = "before", .signed_value = &before}},
                                UnknownQueryKeys::refuse)) {
    return *refusal;
  }
  if (app.attach_only) return HttpResponse::text(403, OWNER_REQUIRED);
  const std::string& id = request.params.at(0);
  if (!decide::valid_thread_id(id) || (before && *before < 1)) {
    return HttpResponse::text(400, "Invalid thread cursor or id");
  }
  return answer({"Thread reader failed", "Thread unavailable"},
                [&] { return decide::thread_page(id, before); });
}

HttpResponse brannic_room_view(App& app, const HttpRequest& request) {
  if (app.attach_only) return HttpResponse::text(403, ROOM_OWNER_REQUIRED);
  const std::string& room = request.params.at(0);
  const std::string& view = request.params.at(1);
  if (!decide::room_argument(room) || !decide::valid_room_view(view)) {
    return HttpResponse::text(400, "Invalid room view");
  }
  return answer({"Room reader failed"}, [&] { return decide::room_view(room, view); });
}

}  // namespace

void add_brannic_routes(std::vector<Route>& routes) {
  for (auto [pattern, handler] : {
           std::pair<const char*, Handler>{"/api/brannic/rooms", brannic_rooms},
           std::pair<const char*, Handler>{"/api/brannic/inbox", brannic_inbox},
           std::pair<const char*, Handler>{"/api/brannic/waiting", brannic_waiting},
           std::pair<const char*, Handler>{"/api/brannic/messages/{id}", brannic_message},
           std::pair<const char*, Handler>{"/api/brannic/threads/{id}", brannic_thread_page},
           std::pair<const char*, Handler>{"/api/brannic/rooms/{room}/{view}", brannic_room_view},
       }) {
    Route route;
    route.method = "GET";
    route.pattern = pattern;
    route.handler = std::move(handler);
    routes.push_back(std::move(route));
  }
}

}  // namespace qel::desktop
