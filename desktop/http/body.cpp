/*
 * Takes a request to a parsed JSON value in stages, each with its own refusal: the content type is
 * judged before the body is looked at, then the syntax, then repeated keys. The reply builders
 * hold the wording for each refusal, and no state outlives a call.
 */
#include "desktop/http/body.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace qel::desktop {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for a negative char, which a
  // byte above 127 may be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool has_json_content_type(const HttpRequest& request) {
  auto value = request.header("Content-Type");
  if (!value) return false;
  // Without a ";" find gives npos and substr keeps the whole value; "Application/JSON ;
  // charset=utf-8" becomes "application/json".
  std::string mime = lower(trim(value->substr(0, value->find(';'))));
  if (mime == "application/json") return true;
  return mime.starts_with("application/") && mime.ends_with("+json");
}

HttpResponse unsupported_media_type() {
  return HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
}

HttpResponse unparsable_body(std::string_view reason) {
  return HttpResponse::text(400,
                            "Failed to parse the request body as JSON: " + std::string(reason));
}

HttpResponse wrong_shape(std::string_view reason) {
  return HttpResponse::text(
      422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}

BodyResult<nlohmann::json> json_body(const HttpRequest& request) {
  if (!has_json_content_type(request)) return unsupported_media_type();
  // The DOM parser keeps the last of repeated keys; the callback sees every key first.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      // One set for each open object: {"a":{"a":1}} passes because the two keys land in different
      // sets, while the second insert for {"a":1,"a":2} fails.
      keys.emplace_back();
    } else if (event == Event::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == Event::key && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    // Returning false would drop the value from the result.
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(request.body, watch);
  } catch (const nlohmann::json::exception& error) {
    return unparsable_body(error.what());
  }
  // Read only after a complete parse, so a malformed body that also repeats a key gets 400.
  if (repeated) return wrong_shape("repeated key");
  return value;
}

}  // namespace qel::desktop
