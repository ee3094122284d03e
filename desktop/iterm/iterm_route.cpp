/*
 * Checks a request fully before touching the shared bridge, then passes it on as one JSON line and
 * returns the reply. The bridge lives in the App behind a mutex that is held for the whole
 * exchange. A failed call empties that slot, and later requests get a 503.
 */
#include "desktop/iterm/iterm_route.h"

#include "desktop/http/body.h"

namespace qel::desktop {

namespace {

// Counted in bytes of the decoded string, not characters: an é takes two.
constexpr std::size_t ITERM_TEXT_LIMIT = 16'384;

// A default-constructed JSON value is null, so an absent id or text ends up the same as an
// explicit null.
struct ItermRequest {
  std::string action;
  nlohmann::json id;    // a string or null
  nlohmann::json text;  // a string or null
};

// The body's shape: "action" a string, "id" and "text" strings or null (absent is null), no
// other member.
BodyResult<ItermRequest> read_iterm_request(const nlohmann::json& body) {
  if (!body.is_object()) return wrong_shape("expected an object");
  ItermRequest request;
  // Tells a missing action from an empty one, which passes here and is refused later by iterm().
  bool has_action = false;
  for (const auto& [key, value] : body.items()) {
    if (key == "action") {
      if (!value.is_string()) return wrong_shape("`action` must be a string");
      request.action = value.get<std::string>();
      has_action = true;
    } else if (key == "id" || key == "text") {
      if (!value.is_string() && !value.is_null()) {
        return wrong_shape("`" + key + "` must be a string or null");
      }
      (key == "id" ? request.id : request.text) = value;
    } else {
      return wrong_shape("unknown field `" + key + "`, expected `action`, `id` or `text`");
    }
  }
  if (!has_action) return wrong_shape("missing field `action`");
  return request;
}

}  // namespace

HttpResponse iterm(App& app, const HttpRequest& http_request) {
  auto body = json_body(http_request);
  if (!body) return body.error();
  auto request = read_iterm_request(*body);
  if (!request) return request.error();
  const auto& action = request->action;
  if (action != "list" && action != "screen" && action != "input") return failed();
  if (request->text.is_string() &&
      request->text.get_ref<const std::string&>().size() > ITERM_TEXT_LIMIT) {
    return failed();
  }

  // Held until the reply is in: replies are matched by order, so two requests in flight could swap
  // answers. Other callers wait here meanwhile.
  std::lock_guard lock(app.bridge.mutex);
  auto& bridge = app.bridge.value;
  if (!bridge) {
    return HttpResponse::text(
        503, "iTerm bridge unavailable. iTerm must be running with its Python API enabled.");
  }
  // The ordered type keeps insertion order, so the script sees action, id, text whatever order the
  // client used.
  nlohmann::ordered_json line;
  line["action"] = action;
  line["id"] = request->id;
  line["text"] = request->text;
  auto reply = bridge->call(line);
  // Every failure retires the bridge, a time-out included, because a late reply would be taken for
  // the next request's.
  if (!reply) {
    bridge.reset();  // kills and reaps the script, still under the lock
    return failed();
  }
  return HttpResponse::json(reply->dump());
}

void add_iterm_routes(std::vector<Route>& routes) {
  routes.push_back({.method = "POST", .pattern = "/api/iterm", .handler = iterm});
}

}  // namespace qel::desktop
