/*
 * Looks up request headers and builds replies with a status, a body and its type.
 */
#include "desktop/http/http.h"

#include <strings.h>

namespace qel::desktop {

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes must match first: compared over the name's length alone, "Content" would match a
    // header "Content-Type".
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      // The view points into this request's own headers, so it must not outlive them or a change
      // to them.
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

HttpResponse HttpResponse::json(std::string body, int status) {
  HttpResponse response;
  response.status = status;
  response.content_type = "application/json";
  response.body = std::move(body);
  return response;
}

HttpResponse HttpResponse::text(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = std::move(body);
  return response;
}

HttpResponse HttpResponse::empty(int status) {
  HttpResponse response;
  response.status = status;
  return response;
}

HttpResponse failed() {
  return HttpResponse::text(
      400, "Operation failed; no automatic retry. Check the session before sending input again.");
}

}  // namespace qel::desktop
