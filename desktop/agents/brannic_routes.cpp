/*
 * Maps the HTTP routes onto the `decide` operations. A handler settles the refusals it can name
 * itself, such as 403 for an attach-only app and 400 for bad input, and then gives the operation
 * to `answer`, which runs it at once and turns the result, failure or exception into a response.
 * The two POST handlers first take the body apart into a struct. A reply posted through the say
 * route has one further step, `deliver`, whose outcome is added to the reply as `agent_delivery`.
 */
#include "desktop/agents/brannic_routes.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "desktop/agents/brannic_reads.h"
#include "desktop/agents/brannic_writes.h"
#include "desktop/agents/bridge_delivery.h"
#include "desktop/agents/message_states.h"
#include "desktop/agents/route_entries.h"
#include "desktop/app.h"
#include "desktop/http/body.h"
#include "desktop/http/query.h"

namespace qel::desktop {
namespace {

using nlohmann::json;

constexpr const char* OWNER_REQUIRED = "Owner workspace required";
constexpr const char* ROOM_OWNER_REQUIRED = "Room access requires the owner workspace";

// How a route answers a failed read: with the read's own sentence, or a fixed one.
struct Mapping {
  const char* task_failed;      // 500; nullptr: the failure's own description
  const char* fixed = nullptr;  // this sentence instead of the operation's
  // 502 suits a failure behind this service; the react route sets 400 instead.
  int failure_status = 502;
};

// Takes the operation as a function so that it runs inside the try block. It is called before
// `answer` returns, which is why the handlers' lambdas may capture locals by reference.
HttpResponse answer(const Mapping& mapping, const std::function<decide::Reply()>& read) {
  try {
    decide::Reply reply = read();
    if (!reply) {
      // With `fixed` set the operation's own sentence is withheld, so the client sees the same
      // text for every failure of that route.
      return HttpResponse::text(mapping.failure_status,
                                mapping.fixed ? mapping.fixed : reply.message());
    }
    // Still inside the try block, so an exception while writing the JSON also becomes a 500.
    // Invalid UTF-8 is replaced instead of throwing.
    return HttpResponse::json(reply->dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const std::exception& failure) {
    return HttpResponse::text(500, mapping.task_failed
                                       ? mapping.task_failed
                                       : std::string("task failed: ") + failure.what());
  } catch (...) {
    // An exception of another type has no description to add, so the bare sentence is used.
    return HttpResponse::text(500, mapping.task_failed ? mapping.task_failed : "task failed");
  }
}

HttpResponse brannic_rooms(App& app, const HttpRequest&) {
  if (app.attach_only) return HttpResponse::text(403, OWNER_REQUIRED);
  // With no fixed sentence, a missing seat goes out as 502 with the text from `rooms` itself.
  return answer({"Room catalog failed"}, decide::rooms);
}

HttpResponse brannic_inbox(App& app, const HttpRequest&) {
  if (app.attach_only) return HttpResponse::text(403, OWNER_REQUIRED);
  return answer({"Inbox reader failed", "Brannic inbox unavailable"}, decide::inbox);
}

HttpResponse brannic_waiting(App& app, const HttpRequest&) {
  if (app.attach_only) return HttpResponse::text(403, OWNER_REQUIRED);
  // The null pointer means that an exception is reported with its own description.
  return answer({nullptr}, decide::waiting);
}

HttpResponse brannic_message(App& app, const HttpRequest& request) {
  if (app.attach_only) return HttpResponse::text(403, OWNER_REQUIRED);
  const std::string& id = request.params.at(0);
  // `decide::message` makes the same test, but a refusal there would go out as a 502 with the
  // fixed sentence; testing here gives the client a 400.
  if (!decide::valid_id(id)) return HttpResponse::text(400, "Invalid source id");
  return answer({"Source reader failed", "Brannic source unavailable"},
                [&] { return decide::message(id); });
}

HttpResponse brannic_thread_page(App& app, const HttpRequest& request) {
  std::optional<std::int64_t> before;
  // The query is read before the workspace test, so a malformed or unknown key is answered first,
  // even for an attach-only app.
  if (auto refusal = read_query(request.query, {{.name = "before", .signed_value = &before}},
                                UnknownQueryKeys::refuse)) {
    return *refusal;
  }
  if (app.attach_only) return HttpResponse::text(403, OWNER_REQUIRED);
  const std::string& id = request.params.at(0);
  // A cursor below 1 is a 400 here; left to `thread_page` it would become "Thread unavailable"
  // with 502.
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
  // Keeps a bad room or view name apart from a failed read: 400 here, 502 from `answer`.
  if (!decide::room_argument(room) || !decide::valid_room_view(view)) {
    return HttpResponse::text(400, "Invalid room view");
  }
  return answer({"Room reader failed"}, [&] { return decide::room_view(room, view); });
}

// A string member: absent or null is no value; any other type is refused.
BodyResult<std::optional<std::string>> optional_text(const json& body, const char* name) {
  auto found = body.find(name);
  if (found == body.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return wrong_shape(std::string("`") + name + "` must be a string");
  return std::optional<std::string>(found->get<std::string>());
}

BodyResult<std::string> required_text(const json& body, const char* name) {
  // Tested apart from the value so that the messages differ: an absent `text` is a "missing
  // field", while `"text": null` "must be a string".
  if (!body.contains(name)) return wrong_shape(std::string("missing field `") + name + "`");
  auto value = optional_text(body, name);
  if (!value) return value.error();
  if (!*value) return wrong_shape(std::string("`") + name + "` must be a string");
  // The first star opens the result and the second the optional; both were tested above.
  return std::move(**value);
}

struct RoomSayPost {
  std::string text, op_id;
  // Empty when the message answers nothing; no delivery step follows then.
  std::optional<std::string> reply;
};

// `text`, `op_id` and an optional `reply`; any other member makes the body invalid.
BodyResult<RoomSayPost> room_say_post(const HttpRequest& request) {
  auto body = json_body(request);
  if (!body) return body.error();
  if (!body->is_object()) return wrong_shape("expected an object");
  // Unknown members are looked for first, so a body holding only `{"x": 1}` is refused for `x` and
  // not for the missing `text`.
  for (const auto& [key, value] : body->items()) {
    if (key != "text" && key != "op_id" && key != "reply") {
      return wrong_shape("unknown field `" + key + "`, expected one of `text`, `op_id`, `reply`");
    }
  }
  auto text = required_text(*body, "text");
  if (!text) return text.error();
  auto op_id = required_text(*body, "op_id");
  if (!op_id) return op_id.error();
  auto reply = optional_text(*body, "reply");
  if (!reply) return reply.error();
  return RoomSayPost{std::move(*text), std::move(*op_id), std::move(*reply)};
}

struct ReactPost {
  std::string room, id, kind, why;
};

// `room`, `id`, `kind` and an optional `why`; other members are ignored.
BodyResult<ReactPost> react_post(const HttpRequest& request) {
  auto body = json_body(request);
  if (!body) return body.error();
  if (!body->is_object()) return wrong_shape("expected an object");
  ReactPost post;
  // Each name is paired with a pointer into `post`, and the order of the list decides which
  // missing field is reported first: `room`, then `id`, then `kind`.
  for (auto [name, field] : {std::pair{"room", &post.room}, std::pair{"id", &post.id},
                             std::pair{"kind", &post.kind}}) {
    auto value = required_text(*body, name);
    if (!value) return value.error();
    *field = std::move(*value);
  }
  auto why = optional_text(*body, "why");
  if (!why) return why.error();
  // Absent, null and empty text all end up as the same empty reason.
  post.why = why->value_or("");
  return post;
}

// The delivery step never turns a posted reply into a failure.
json deliver(const App& app, const std::string& answered, const std::string& reply) {
  try {
    return bridge_delivery::notify(app.state_dir, answered, reply);
  } catch (...) {
    // By now the message is posted. Letting the exception out would make `answer` send a 500 and
    // suggest that the post itself had failed.
    return json{{"state", "queue_unconfirmed"}};
  }
}

HttpResponse brannic_room_say(App& app, const HttpRequest& request) {
  // The body is checked before the workspace, so an invalid body is answered as such even for an
  // attach-only app.
  auto post = room_say_post(request);
  if (!post) return post.error();
  if (app.attach_only) return HttpResponse::text(403, OWNER_REQUIRED);
  const std::string& room = request.params.at(0);
  // Both sentences say "unconfirmed" because a failed run does not show whether the message was
  // posted. The client's own `op_id` goes along with each attempt.
  return answer({"Delivery unconfirmed", "Delivery unconfirmed; retry the same message"},
                [&]() -> decide::Reply {
                  auto result = decide::room_say(room, post->text, post->op_id, post->reply);
                  if (!result) return result;
                  auto ok = result->find("ok");
                  auto obs_id = result->find("obs_id");
                  // Delivery needs the JSON value true, not 1 or "true", a message that was a
                  // reply, and the id of the new message as a string. Otherwise the result goes
                  // back unchanged; `find` on a non-object gives `end()`, so such a result passes
                  // through too.
                  if (ok != result->end() && *ok == true && post->reply &&
                      obs_id != result->end() && obs_id->is_string()) {
                    (*result)["agent_delivery"] =
                        deliver(app, *post->reply, obs_id->get<std::string>());
                  }
                  return result;
                });
}

HttpResponse brannic_react(App& app, const HttpRequest& request) {
  auto post = react_post(request);
  if (!post) return post.error();
  if (app.attach_only) return HttpResponse::text(403, OWNER_REQUIRED);
  // Failures go out as 400 with the operation's own sentence, and exceptions with their
  // description.
  return answer({nullptr, nullptr, 400},
                [&] { return decide::react(post->room, post->id, post->kind, post->why); });
}

HttpResponse brannic_message_states(App& app, const HttpRequest& request) {
  if (app.attach_only) return HttpResponse::text(403, ROOM_OWNER_REQUIRED);
  const std::string& room = request.params.at(0);
  const std::string& subject = request.params.at(1);
  // The subject is judged together with its room, so both parameters are needed for the test.
  if (!decide::room_argument(room) || !decide::valid_state_subject(room, subject)) {
    return HttpResponse::text(400, "Invalid message-state subject");
  }
  return answer({"State reader failed"},
                [&] { return decide::message_state_history(room, subject); });
}

}  // namespace

// Placeholders fill `params` from left to right, so a handler's index depends on its pattern:
// `{room}` is 0, and `{view}` or `{subject}` is 1. Changing a pattern means changing the handler
// with it.
void add_brannic_routes(std::vector<Route>& routes) {
  add_route_entries(
      routes,
      {{"GET", "/api/brannic/rooms", brannic_rooms},
       {"GET", "/api/brannic/inbox", brannic_inbox},
       {"GET", "/api/brannic/waiting", brannic_waiting},
       {"GET", "/api/brannic/messages/{id}", brannic_message},
       {"GET", "/api/brannic/threads/{id}", brannic_thread_page},
       {"GET", "/api/brannic/rooms/{room}/{view}", brannic_room_view},
       {"GET", "/api/brannic/rooms/{room}/message-states/{subject}", brannic_message_states},
       {"POST", "/api/brannic/rooms/{room}/say", brannic_room_say},
       {"POST", "/api/brannic/react", brannic_react}});
}

}  // namespace qel::desktop
