#pragma once
// The request boundary: the Host and Origin checks against DNS rebinding and foreign pages,
// and the bearer capability, judged before routing and before any body byte is read; and the
// security headers stamped on everything the router answers.

#include <optional>
#include <string>

#include "desktop/http/http.h"

namespace qel::desktop {

class Boundary {
 public:
  // `url` is "http://" + the bound address; `capability` the bearer's secret.
  Boundary(std::string url, std::string capability);

  // 403 for a foreign or missing Host or a foreign Origin, 401 for an /api/ path without the
  // exact bearer (the doorbell and the external stream upgrade prove it inside the socket).
  // Nothing when the request may pass.
  std::optional<int> refusal(const HttpRequest& request) const;
  // Whether the request carries the exact bearer, once: its peer holds the capability.
  bool proves_capability(const HttpRequest& request) const;

 private:
  std::string url_;
  std::string expected_host_;
  std::string expected_authorization_;
};

// Sets the four security headers, replacing any a handler set.
void add_security_headers(HttpResponse& response);

}  // namespace qel::desktop
