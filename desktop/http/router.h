#pragma once
// Route matching on the raw request path, exactly as the boundary judged it: no decoding and
// no normalisation before the match ("//api/x" and "/%61pi/x" match no /api/ route). Path
// values are percent-decoded after the match.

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

}  // namespace qel::desktop
