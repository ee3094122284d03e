/*
 * Registers the HTTP routes for file uploads, forwards, interface state and host reads, and adapts
 * requests to the functions that do the work. Upload and forward read their JSON bodies through
 * one helper that yields strings in the order asked, then call the file drop functions with a
 * filled struct. The read routes come from two factories that bind the kind of read into a
 * closure, one for this machine and one that takes the device from the path. Handlers that already
 * accept the app and the request are registered as they are.
 */
#include "desktop/files/file_routes.h"

#include <initializer_list>
#include <string>

#include "desktop/app.h"
#include "desktop/files/file_drop.h"
#include "desktop/files/host_read.h"
#include "desktop/files/remote_file_put.h"
#include "desktop/files/ui_state.h"
#include "desktop/http/body.h"

namespace qel::desktop {
namespace {

using nlohmann::json;

// The named members as strings; other members are ignored. 422 when one is missing or is not
// a string.
BodyResult<std::vector<std::string>> string_members(const HttpRequest& request,
                                                    std::initializer_list<const char*> names) {
  auto body = json_body(request);
  if (!body) return body.error();
  if (!body->is_object()) return wrong_shape("expected an object");
  std::vector<std::string> values;
  // The values follow the order of `names`, not of the body, so callers may index them by
  // position.
  for (const char* name : names) {
    auto member = body->find(name);
    if (member == body->end()) return wrong_shape(std::string("missing field `") + name + "`");
    if (!member->is_string()) return wrong_shape(std::string("`") + name + "` must be a string");
    values.push_back(member->get<std::string>());
  }
  return values;
}

HttpResponse upload(App& app, const HttpRequest& request) {
  auto members = string_members(request, {"name", "data_b64"});
  if (!members) return members.error();
  auto& values = *members;
  // The first path parameter is `{id}`. The data is moved because the Base64 of a large file runs
  // to megabytes.
  return session_file_put(app, request.params.at(0), FilePut{values[0], std::move(values[1])});
}

HttpResponse forward(App& app, const HttpRequest& request) {
  auto members = string_members(request, {"path", "device", "session"});
  if (!members) return members.error();
  auto& values = *members;
  // FileForward is filled by position and its three fields are all strings, so a changed order in
  // the list above or in the struct would still compile.
  return file_forward(app, FileForward{values[0], values[1], values[2]});
}

Handler read_here(host_read::Read read) {
  return
      [read](App& app, const HttpRequest& request) { return host_read_here(app, read, request); };
}

Handler read_device(host_read::Read read) {
  return [read](App& app, const HttpRequest& request) {
    return host_read_device(app, request.params.at(0), read, request);
  };
}

}  // namespace

void add_file_routes(std::vector<Route>& routes) {
  using host_read::Read;
  // The limit is 11,188,904 bytes. A full 8 MiB file takes 11,184,812 in Base64, which leaves
  // 4,092 for the name and the JSON around it.
  routes.push_back({.method = "POST",
                    .pattern = "/api/sessions/{id}/files",
                    .body_limit = UPLOAD_BODY_LIMIT,
                    .handler = upload});
  routes.push_back({.method = "POST", .pattern = "/api/files/forward", .handler = forward});
  // The order of the placeholders matters: remote_file_put takes the device from parameter 0 and
  // the session from parameter 1.
  routes.push_back({.method = "POST",
                    .pattern = "/api/devices/{device}/sessions/{id}/files",
                    .body_limit = UPLOAD_BODY_LIMIT,
                    .handler = remote_file_put});
  routes.push_back({.method = "GET", .pattern = "/api/ui-state", .handler = ui_state_get});
  routes.push_back({.method = "POST", .pattern = "/api/ui-state", .handler = ui_state_set});
  routes.push_back({.method = "GET", .pattern = "/api/code", .handler = read_here(Read::Code)});
  routes.push_back(
      {.method = "GET", .pattern = "/api/code/context", .handler = read_here(Read::CodeContext)});
  routes.push_back({.method = "GET", .pattern = "/api/voice", .handler = read_here(Read::Voice)});
  routes.push_back({.method = "GET",
                    .pattern = "/api/devices/{device}/code",
                    .handler = read_device(Read::Code)});
  routes.push_back({.method = "GET",
                    .pattern = "/api/devices/{device}/code/context",
                    .handler = read_device(Read::CodeContext)});
  routes.push_back({.method = "GET",
                    .pattern = "/api/devices/{device}/voice",
                    .handler = read_device(Read::Voice)});
}

}  // namespace qel::desktop
