// Arbitrary requests through the service's request pieces, without a socket: the boundary, the
// router over the real route table, the JSON body readers and the strict decoders of the
// route bodies. Input: a first line "METHOD TARGET", header lines "Name: value", an empty
// line, then the body ("@C" in a header value stands for the capability). Never a crash, and
// the router never hands a guarded route a request the boundary let through without the
// exact bearer.

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/files/ui_state.h"
#include "desktop/http/body.h"
#include "desktop/http/boundary.h"
#include "desktop/http/router.h"
#include "desktop/route_table.h"
#include "desktop/sessions/labels.h"
#include "protocol/codec.h"

namespace {

using namespace qel::desktop;

const std::string kCapability(64, 'c');
const std::string kUrl = "http://127.0.0.1:4000";

std::string_view next_line(std::string_view& text) {
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string expand(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value.substr(i).starts_with("@C")) {
      out += kCapability;
      ++i;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

bool exempt_route(const Route& route) {
  return route.websocket_handler != nullptr;  // the doorbell and the external stream
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Boundary boundary(kUrl, kCapability);
  static const Router router(route_table());

  std::string_view text(reinterpret_cast<const char*>(data), size);
  HttpRequest request;
  std::string_view first = next_line(text);
  auto space = first.find(' ');
  request.method = std::string(first.substr(0, space));
  request.target = space == std::string_view::npos ? "" : std::string(first.substr(space + 1));
  auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  while (!text.empty()) {
    std::string_view line = next_line(text);
    if (line.empty()) break;
    auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), expand(value));
  }
  request.body = std::string(text);

  auto refusal = boundary.refusal(request);
  auto match = router.match(request.method, request.path);
  if (!refusal && match.kind == RouteMatch::Kind::found && !exempt_route(*match.route)) {
    int bearers = 0;
    bool exact = false;
    for (const auto& [name, value] : request.headers) {
      if (name.size() == 13 && ::strncasecmp(name.c_str(), "Authorization", 13) == 0) {
        ++bearers;
        exact = value == "Bearer " + kCapability;
      }
    }
    if (bearers != 1 || !exact) std::abort();
  }

  if (auto body = json_body(request)) (void)read_ui_state(*body);
  (void)decoded_body(request, qel::protocol::decode_operation);
  (void)decoded_body(request, session_summary::read_label);
  return 0;
}
