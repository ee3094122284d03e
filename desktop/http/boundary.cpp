/*
 * Judges a request by its headers and path, and stamps fixed headers on replies. A refusal comes
 * from the first check that fails: Host, then Origin, then, for most paths under /api/, the
 * bearer. Header names compare without regard to case, values exactly. The expected strings are
 * built once in the constructor, and the const checks only read them.
 */
#include "desktop/http/boundary.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace qel::desktop {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SECURITY_HEADERS = {{
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
     "data:; media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; base-uri "
     "'none'; form-action 'none'"},
}};

bool same_name(std::string_view a, std::string_view b) {
  // The sizes must match first, as strncasecmp is given one length for both views and they need
  // not end in a NUL.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The single value of a header; nothing when it is missing or repeated, so a request cannot
// pass one check with one copy and reach a handler with another.
std::optional<std::string_view> only_header(const HttpRequest& request, std::string_view name,
                                            bool& repeated) {
  std::optional<std::string_view> found;
  repeated = false;
  for (const auto& [key, value] : request.headers) {
    if (!same_name(key, name)) continue;
    if (found) {
      repeated = true;
      return std::nullopt;
    }
    found = value;
  }
  return found;
}

bool secret_equal(std::string_view given, std::string_view expected) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the size test must come
  // first. Its time does not tell where the bytes differ.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// One non-empty segment without "/".
bool one_segment(std::string_view text) {
  return !text.empty() && text.find('/') == std::string_view::npos;
}

// GET /api/sessions/<id>/doorbell, by path alone.
bool doorbell_path(std::string_view path) {
  constexpr std::string_view prefix = "/api/sessions/", suffix = "/doorbell";
  // The length test stops prefix and suffix from sharing a slash: "/api/sessions/doorbell" has 22
  // characters, fewer than 14 + 9. Without it the length below would wrap around and "doorbell"
  // would pass as the id.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) ||
      path.size() < prefix.size() + suffix.size()) {
    return false;
  }
  return one_segment(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

// /api/external/<device>/<id>/stream with "Upgrade: websocket".
bool external_stream(const HttpRequest& request) {
  constexpr std::string_view prefix = "/api/external/", suffix = "/stream";
  std::string_view path = request.path;
  if (!path.starts_with(prefix) || !path.ends_with(suffix) ||
      path.size() < prefix.size() + suffix.size()) {
    return false;
  }
  auto middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // Split at the first slash: "a/b" passes, "a/b/c" fails because "b/c" still holds a slash, and
  // "/b" fails on its empty first part.
  auto slash = middle.find('/');
  if (slash == std::string_view::npos || !one_segment(middle.substr(0, slash)) ||
      !one_segment(middle.substr(slash + 1))) {
    return false;
  }
  bool repeated = false;
  auto upgrade = only_header(request, "Upgrade", repeated);
  return upgrade && *upgrade == "websocket";
}

}  // namespace

Boundary::Boundary(std::string url, std::string capability)
    : url_(std::move(url)),
      expected_host_(url_.starts_with("http://") ? url_.substr(7) : url_),
      expected_authorization_("Bearer " + capability) {}

std::optional<int> Boundary::refusal(const HttpRequest& request) const {
  bool repeated = false;
  auto host = only_header(request, "Host", repeated);
  if (!host || *host != expected_host_) return 403;
  auto origin = only_header(request, "Origin", repeated);
  // Origin may be missing, but a repeated one also comes back as nothing, so the flag must be
  // tested or two copies would pass as none.
  if (repeated || (origin && *origin != url_)) return 403;

  std::string_view path = request.path;
  if (!path.starts_with("/api/") || doorbell_path(path) || external_stream(request)) {
    return std::nullopt;
  }
  if (!proves_capability(request)) return 401;
  return std::nullopt;
}

bool Boundary::proves_capability(const HttpRequest& request) const {
  bool repeated = false;
  auto authorization = only_header(request, "Authorization", repeated);
  return authorization && secret_equal(*authorization, expected_authorization_);
}

void add_security_headers(HttpResponse& response) {
  auto& headers = response.headers;
  // No structured binding here: clang 14 (the fuzz build) cannot capture one in a lambda.
  for (const auto& security_header : SECURITY_HEADERS) {
    std::string_view name = security_header.first;
    // Erased before appending, so a handler's copy in another letter case does not go out beside
    // this one.
    std::erase_if(headers, [&](const auto& header) { return same_name(header.first, name); });
    headers.emplace_back(std::string(name), std::string(security_header.second));
  }
}

}  // namespace qel::desktop
