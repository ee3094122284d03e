/*
 * Maps three HTTP routes onto the tests view and its results onto responses. add_tests_routes
 * registers the handlers, which pass the {name} segment on and send JSON back through reply. A
 * refusal becomes a text response with a 4xx status, and an exception in the runs or start handler
 * becomes a 500.
 */
#include "desktop/e2e/tests_routes.h"

#include <exception>
#include <string>

#include "desktop/e2e/tests_view.h"

namespace qel::desktop {
namespace {

using nlohmann::json;

HttpResponse reply(const json& value) {
  // The replace handler substitutes invalid UTF-8 in strings, where the default one would make
  // dump throw.
  return HttpResponse::json(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

HttpResponse tests_list(App&, const HttpRequest&) {
  try {
    return reply(tests_view::list());
  } catch (const std::exception&) {
    // An exception here gives an empty list without "dir", not a 500.
    return reply(json{{"tests", json::array()}});
  }
}

HttpResponse tests_runs(App&, const HttpRequest& request) {
  try {
    auto runs = tests_view::runs(request.params.at(0));
    if (!runs) return HttpResponse::text(400, runs.message());
    return reply(*runs);
  } catch (const std::exception& failure) {
    return HttpResponse::text(500, failure.what());
  }
}

HttpResponse tests_start(App&, const HttpRequest& request) {
  try {
    auto started = tests_view::start(request.params.at(0));
    if (started) return reply(*started);
    // The conflict is recognised by the wording of start_in's refusal, so changing that text would
    // turn 409 into 400. A valid name has no space and cannot supply the phrase itself.
    const bool busy = started.message().find("already running") != std::string::npos;
    return HttpResponse::text(busy ? 409 : 400, started.message());
  } catch (const std::exception& failure) {
    return HttpResponse::text(500, failure.what());
  }
}

}  // namespace

void add_tests_routes(std::vector<Route>& routes) {
  routes.push_back({.method = "GET", .pattern = "/api/tests", .handler = tests_list});
  routes.push_back({.method = "GET", .pattern = "/api/tests/{name}", .handler = tests_runs});
  routes.push_back({.method = "POST", .pattern = "/api/tests/{name}/run", .handler = tests_start});
}

}  // namespace qel::desktop
