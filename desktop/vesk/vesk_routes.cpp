/*
 * Registers the browse route and translates between HTTP and the bridge. A body that can't be read
 * is answered before the bridge is called; otherwise the bridge's answer becomes JSON or a refusal
 * with its own status and text.
 */
#include "desktop/vesk/vesk_routes.h"

#include <exception>

#include "desktop/peers/relay.h"
#include "desktop/presence/seat_body.h"
#include "desktop/vesk/browse.h"

namespace qel::desktop {
namespace {

HttpResponse vesk_browse(App&, const HttpRequest& request) {
  auto body = read_seat_body(request, "cmd", "VeskBrowse");
  if (!body) return body.error();
  try {
    vesk::BrowseAnswer answer = vesk::browse(body->seat, std::move(body->value));
    if (answer.is_json()) {
      // Invalid UTF-8 is replaced here; the default handler would throw and turn the answer into a
      // 500.
      return HttpResponse::json(
          answer.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // A status that cannot end a reply becomes 502.
    return peer_refusal(answer.status, std::move(answer.text));
  } catch (const std::exception& failure) {
    return HttpResponse::text(500, failure.what());
  }
}

}  // namespace

void add_vesk_routes(std::vector<Route>& routes) {
  routes.push_back({.method = "POST", .pattern = "/api/vesk/browse", .handler = vesk_browse});
}

}  // namespace qel::desktop
