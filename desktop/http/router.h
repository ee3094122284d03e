#pragma once
// Route matching on the raw request path, exactly as the boundary judged it: no decoding and
// no normalisation before the match ("//api/x" and "/%61pi/x" match no /api/ route). Path
// values are percent-decoded after the match.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop {

struct RouteMatch {
  enum class Kind { found, wrong_method, none, bad_value };
  Kind kind = Kind::none;
  const Route* route = nullptr;
  std::vector<std::string> params;  // decoded path values of a found route
};

class Router {
 public:
  explicit Router(std::vector<Route> routes);

  // A route whose pattern matches `path` and whose method is `method`; among several, the
  // one with the most literal segments. `bad_value`: a path value that does not decode to
  // UTF-8 text.
  RouteMatch match(std::string_view method, std::string_view path) const;

 private:
  struct Compiled {
    Route route;
    std::vector<std::string> segments;  // "{...}" marks a path value
    std::size_t literals = 0;
  };
  std::vector<Compiled> routes_;
};

// What routing decides of a request once its head has passed the boundary, before any body byte
// is read: the route that serves it (none for a public file) and its body limit, or the answer
// that ends its turn early (405, 400 for a target or a path value it refuses, 413 for a body that
// announces more than the limit, and for an upgrade route 426 without the upgrade, the route's
// own check's answer, or 400 for an upgrade that announces a body).
struct RoutedRequest {
  const Route* route = nullptr;
  std::size_t body_limit = DEFAULT_BODY_LIMIT;
  std::string too_large = "Request body too large";
  bool upgrading = false;  // the route is an upgrade route
  std::optional<HttpResponse> early;
};

// `request` gets its path values. `content_length` is what its head announces, if it does;
// `upgrade` whether the head asks for a WebSocket upgrade; `body_pending` whether a body follows.
// Upgrade checks run here, on the caller's thread: each takes no more than a look at the request.
RoutedRequest route_request(const Router& router, App& app, HttpRequest& request,
                            std::optional<std::uint64_t> content_length, bool upgrade,
                            bool body_pending);

}  // namespace qel::desktop
