// Route matching on the raw path, the same path the boundary judges.
#include "desktop/http/router.h"

#include <gtest/gtest.h>

namespace qel::desktop {
namespace {

Router table() {
  std::vector<Route> routes;
  for (auto [method, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/sessions"},
           {"POST", "/api/sessions/{id}"},
           {"GET", "/api/brannic/rooms/{room}/{view}"},
           {"POST", "/api/brannic/rooms/{room}/say"},
           {"GET", "/api/devices/{device}/sessions"},
           {"GET", "/api/devices/local/sessions"},
       }) {
    routes.push_back(Route{.method = method, .pattern = pattern});
  }
  return Router(std::move(routes));
}

TEST(Router, MatchesTheRawPathOnly) {
  using Kind = RouteMatch::Kind;
  struct Case {
    std::string method, path;
    Kind kind;
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/sessions", Kind::found, "/api/sessions"},
      {"POST", "/api/sessions", Kind::wrong_method, ""},
      {"GET", "/api/sessions/", Kind::none, ""},
      {"GET", "//api/sessions", Kind::none, ""},
      {"GET", "/%61pi/sessions", Kind::none, ""},
      {"GET", "/api/./sessions", Kind::none, ""},
      {"POST", "/api/sessions//", Kind::none, ""},
      {"GET", "http://127.0.0.1:1/api/sessions", Kind::none, ""},
      {"POST", "/api/sessions/abc", Kind::found, "/api/sessions/{id}"},
      {"GET", "/api/sessions/abc", Kind::wrong_method, ""},
      // A GET of …/say is the room view "say"; a POST is the say route.
      {"GET", "/api/brannic/rooms/r/say", Kind::found, "/api/brannic/rooms/{room}/{view}"},
      {"POST", "/api/brannic/rooms/r/say", Kind::found, "/api/brannic/rooms/{room}/say"},
      {"GET", "/api/devices/local/sessions", Kind::found, "/api/devices/local/sessions"},
      {"GET", "/api/devices/d1/sessions", Kind::found, "/api/devices/{device}/sessions"},
      {"POST", "/api/sessions/%ff", Kind::bad_value, ""},
  };
  auto router = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto match = router.match(c.method, c.path);
    EXPECT_EQ(match.kind, c.kind);
    if (c.kind == Kind::found) {
      EXPECT_EQ(match.route->pattern, c.pattern);
    }
  }
}

TEST(Router, DecodesPathValuesAfterTheMatch) {
  auto match = table().match("GET", "/api/brannic/rooms/a%2Fb/x%20y");
  ASSERT_EQ(match.kind, RouteMatch::Kind::found);
  EXPECT_EQ(match.params, (std::vector<std::string>{"a/b", "x y"}));
}

}  // namespace
}  // namespace qel::desktop
