#pragma once
// Body readers for handlers: the JSON content-type test (415), parsing (400) and a strict
// decoder's refusal of the wrong shape (422). Repeated keys are refused everywhere (422).
//
//   auto body = json_body(request);
//   if (!body) return body.error();
//
//   auto operation = decoded_body(request, qel::protocol::decode_operation);
//   if (!operation) return operation.error();

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/http/http.h"
#include "protocol/result.h"

namespace qel::desktop {

template <class T>
using BodyResult = Result<T, HttpResponse>;

// True for "application/json" and "application/<something>+json", parameters allowed.
bool has_json_content_type(const HttpRequest& request);

// 415 without a JSON content type; 400 when the body is not one JSON document (invalid UTF-8
// included); 422 when an object repeats a key. Otherwise the parsed value.
BodyResult<nlohmann::json> json_body(const HttpRequest& request);

// The replies of the readers, for handlers that read in their own way.
HttpResponse unsupported_media_type();
HttpResponse unparsable_body(std::string_view reason);
HttpResponse wrong_shape(std::string_view reason);  // 422

// A strict decoder's verdict as a body reader's: after the content-type test (415) and the
// parse test (400), a refusal of the decoder becomes 422 with its message.
template <class Decoder>
auto decoded_body(const HttpRequest& request, Decoder&& decode)
    -> BodyResult<std::decay_t<decltype(decode(std::string_view{}).value())>> {
  if (!has_json_content_type(request)) return unsupported_media_type();
  if (!nlohmann::json::accept(request.body)) return unparsable_body("invalid JSON");
  auto result = decode(std::string_view(request.body));
  if (!result) return wrong_shape(result.message());
  return std::move(result).value();
}

}  // namespace qel::desktop
