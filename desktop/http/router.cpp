/*
 * Picks the route for a request and settles, before its body is read, whether it can go on. The
 * router splits its patterns into segments once, then compares each path with them segment by
 * segment. Routing a request builds on that match and checks in a fixed order: target, route,
 * announced length, then the upgrade conditions; the first failure becomes the early answer. An
 * unmatched path is no failure here: it goes on without a route.
 */
#include "desktop/http/router.h"

#include "desktop/http/percent.h"
#include "desktop/text/utf8.h"

namespace qel::desktop {

namespace {

// "/a/b" → {"a", "b"}; "/" → {""}; a path not starting with "/" has no segments.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    // A trailing slash leaves an empty last segment: "/a/" gives {"a", ""}, so it differs from
    // "/a". The views point into the caller's text, which must outlive them.
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_value(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

Router::Router(std::vector<Route> routes) {
  for (auto& route : routes) {
    Compiled compiled;
    for (auto segment : split(route.pattern)) {
      compiled.segments.emplace_back(segment);
      if (!is_value(segment)) ++compiled.literals;
    }
    // Moved only after the loop, since the segments it read are views into this route's pattern.
    compiled.route = std::move(route);
    routes_.push_back(std::move(compiled));
  }
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  auto segments = split(path);
  const Compiled* best = nullptr;
  bool path_matched = false;
  for (const auto& compiled : routes_) {
    if (compiled.segments.size() != segments.size() || segments.empty()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const auto& expected = compiled.segments[i];
      // A value must not be empty, so "/a/" does not match "/a/{x}".
      matches = is_value(expected) ? !segments[i].empty() : expected == segments[i];
    }
    if (!matches) continue;
    // Noted before the method is compared, which is how a wrong method is told from an unknown
    // path.
    path_matched = true;
    if (compiled.route.method != method) continue;
    // "/a/b" with two literals beats "/a/{x}" with one, whatever their order; on a tie the earlier
    // route stays.
    if (!best || compiled.literals > best->literals) best = &compiled;
  }
  RouteMatch result;
  if (!best) {
    result.kind = path_matched ? RouteMatch::Kind::wrong_method : RouteMatch::Kind::none;
    return result;
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!is_value(best->segments[i])) continue;
    // Decoded only now that the segments are fixed, so "%2F" puts a slash into the value without
    // splitting it.
    auto decoded = percent_decode(segments[i]);
    if (!decoded || !valid_utf8(*decoded)) {
      result.kind = RouteMatch::Kind::bad_value;
      return result;
    }
    result.params.push_back(std::move(*decoded));
  }
  result.kind = RouteMatch::Kind::found;
  // Points into the router's own list, so the result must not outlive the router.
  result.route = &best->route;
  return result;
}

RoutedRequest route_request(const Router& router, App& app, HttpRequest& request,
                            std::optional<std::uint64_t> content_length, bool upgrade,
                            bool body_pending) {
  RoutedRequest routed;
  if (!request.path.starts_with("/")) {
    routed.early = HttpResponse::text(400, "Invalid request target");
    return routed;
  }
  auto match = router.match(request.method, request.path);
  switch (match.kind) {
    case RouteMatch::Kind::found:
      routed.route = match.route;
      routed.body_limit = match.route->body_limit;
      routed.too_large = match.route->too_large_text;
      request.params = std::move(match.params);
      break;
    case RouteMatch::Kind::wrong_method:
      routed.early = HttpResponse::text(405, "Method Not Allowed");
      return routed;
    case RouteMatch::Kind::bad_value:
      routed.early = HttpResponse::text(400, "Invalid URL");
      return routed;
    case RouteMatch::Kind::none:
      break;
  }
  // A body of exactly the limit passes. One without an announced length passes too and has to be
  // counted while it is read.
  if (content_length && *content_length > routed.body_limit) {
    routed.early = HttpResponse::text(413, routed.too_large);
    return routed;
  }
  // Set before the upgrade checks, so it can be true beside an early answer; callers look at the
  // early answer first.
  routed.upgrading = routed.route && routed.route->websocket_handler;
  if (!routed.upgrading) return routed;
  if (!upgrade) {
    routed.early = HttpResponse::text(426, "WebSocket upgrade required");
    return routed;
  }
  if (routed.route->upgrade_check) {
    try {
      routed.early = routed.route->upgrade_check(app, request);
    } catch (...) {
      // An exception from the check becomes an answer, so it refuses the upgrade instead of
      // leaving this function.
      routed.early = failed();
    }
    if (routed.early) return routed;
  }
  // An upgrade is a GET without a body: one that announces a body would hold its place for as
  // long as a body may take to arrive, so it is refused before it takes one.
  if (body_pending)
    routed.early = HttpResponse::text(400, "WebSocket upgrade must not carry a body");
  return routed;
}

}  // namespace qel::desktop
