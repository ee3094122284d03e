/*
 * Serves the session labels over HTTP: GET returns the whole map, POST stores one label, and both
 * work on the app's lasting directory.
 */
#include "desktop/sessions/labels_routes.h"

#include "desktop/app.h"
#include "desktop/http/body.h"
#include "desktop/http/descriptor_turns.h"
#include "desktop/sessions/labels.h"

namespace qel::desktop {

HttpResponse labels_get(App& app, const HttpRequest&) {
  // Held until the function returns, so the turn covers the folder and every label file opened
  // while listing.
  DescriptorTurn turn(TurnFor::files);
  if (!turn) return failed();
  auto labels = session_summary::labels(app.lasting_dir);
  if (!labels) return failed();
  return HttpResponse::json(labels->dump());
}

HttpResponse labels_set(App& app, const HttpRequest& request) {
  // A body that cannot be decoded already carries the response to send.
  auto label = decoded_body(request, session_summary::read_label);
  if (!label) return label.error();
  // An invalid label and a failed write get the same response.
  if (!label->save(app.lasting_dir)) return failed();
  return HttpResponse::json(R"({"saved":true})");
}

void add_label_routes(std::vector<Route>& routes) {
  for (auto [method, handler] : {std::pair<const char*, Handler>{"GET", labels_get},
                                 std::pair<const char*, Handler>{"POST", labels_set}}) {
    Route route;
    route.method = method;
    route.pattern = "/api/session-labels";
    route.handler = std::move(handler);
    routes.push_back(std::move(route));
  }
}

}  // namespace qel::desktop
