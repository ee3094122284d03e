/*
 * Backs two HTTP routes with one file each in the state directory, and keeps nothing in memory
 * between requests. A posted snapshot is checked for size, JSON and schema before it replaces the
 * stored file. The queue of actions is read, deleted and only then parsed and filtered, so entries
 * that the filter drops are gone too.
 */
#include "desktop/sessions/view_state.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "desktop/storage/private_file.h"
#include "desktop/text/utf8.h"

namespace qel::desktop {
namespace {

using nlohmann::json;

constexpr std::size_t ACTIONS_HANDED_OVER = 16;
constexpr std::size_t ACTION_LIMIT = 80;

bool valid_action(const std::string& action) {
  if (action.size() > ACTION_LIMIT) return false;
  for (char c : action) {
    // The ASCII ranges are spelled out so that the locale has no say: "open:tab-2" passes, while a
    // space, a slash or any non-ASCII byte rejects the whole action.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

HttpResponse view_snapshot(App& app, const HttpRequest& request) {
  if (request.body.size() > VIEW_SNAPSHOT_LIMIT) {
    return HttpResponse::text(413, "Snapshot too large");
  }
  const json value = json::parse(request.body, nullptr, false);
  if (value.is_discarded()) return HttpResponse::text(400, "Invalid snapshot");
  const auto schema = value.is_object() ? value.find("schema") : value.end();
  // A "schema" that is not a string compares unequal as well, and so gets the same answer.
  if (!value.is_object() || schema == value.end() || *schema != "qel.view-snapshot.v1") {
    return HttpResponse::text(400, "Unsupported snapshot");
  }
  // Each save writes a temporary of its own, so saves of this or another service on the state
  // directory never mix: the file always holds one whole request's body.
  if (!replace_private(app.state_dir / "view-snapshot.json", request.body, {}, Flush::none)) {
    return failed();
  }
  return HttpResponse::json(R"({"saved":true})");
}

HttpResponse view_actions(App& app, const HttpRequest&) {
  const auto path = app.state_dir / "view-actions.json";
  PrivateFileRead queue = read_private_file(path);
  switch (queue.outcome) {
    case PrivateRead::missing:
      return HttpResponse::json(R"({"actions":[]})");
    case PrivateRead::not_private:
      return HttpResponse::text(403, "view-actions.json must be a private file owned by this user");
    case PrivateRead::failed:
      return failed();
    case PrivateRead::read:
      break;
  }
  // This comes before the deletion, so a queue that is not UTF-8 stays on disk and requests keep
  // failing until it is replaced.
  if (!valid_utf8(queue.bytes)) return failed();
  ::unlink(path.c_str());  // collected once; a failure to delete is ignored

  json actions = json::array();
  const json value = json::parse(queue.bytes, nullptr, false);
  // One item that is not a string discards the whole queue: [1,"a"] gives an empty list, although
  // the file is already deleted.
  const bool strings = value.is_array() && std::all_of(value.begin(), value.end(),
                                                       [](auto& item) { return item.is_string(); });
  if (strings) {
    for (const auto& item : value) {
      const auto& action = item.template get_ref<const std::string&>();
      if (!valid_action(action)) continue;
      actions.push_back(action);
      // Only accepted actions count. Of 20 entries with the first 3 invalid, the 4th to the 19th
      // are handed over and the 20th is lost with the file.
      if (actions.size() == ACTIONS_HANDED_OVER) break;
    }
  }
  return HttpResponse::json(json{{"actions", std::move(actions)}}.dump());
}

void add_view_state_routes(std::vector<Route>& routes) {
  // The limit and the text match the handler's own check; change them together, so that an
  // oversized body gets the same answer from either.
  routes.push_back({.method = "POST",
                    .pattern = "/api/view-snapshot",
                    .body_limit = VIEW_SNAPSHOT_LIMIT,
                    .handler = view_snapshot,
                    .too_large_text = "Snapshot too large"});
  routes.push_back({.method = "GET", .pattern = "/api/view-actions", .handler = view_actions});
}

}  // namespace qel::desktop
