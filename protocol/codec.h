#pragma once
// JSON text of the protocol's messages: compact, keys in declared order, strict readers.
// The same shapes are the bodies of the desktop service's session operation route.

#include <string>
#include <string_view>

#include "protocol/result.h"
#include "protocol/types.h"

namespace qel::protocol {

std::string encode(const Request& request);
std::string encode(const Operation& operation);
std::string encode(const Response& response);

// Each refuses anything outside the conventions with the JSON reader's message
// ("unknown field `x`, expected `a` or `b`", "missing field `type`", "trailing characters", ...).
Result<Request> decode_request(std::string_view json);
Result<Operation> decode_operation(std::string_view json);
Result<Response> decode_response(std::string_view json);

// Checks a decoded request before it is served: success, or one of "unsupported protocol
// version", "input limit exceeded", "invalid dimensions", "invalid handoff ticket".
Status validate(const Request& request);

// The one-line diagnostic form in which the command line shows an unexpected response:
// Ack { duplicate: false }, Resized { applied: true, follows: Some("abc") }.
std::string render(const Response& response);

// The lower-snake-case tag of a kind ("read_frames", "ack").
std::string_view tag(const Operation& operation);
std::string_view tag(const Response& response);

}  // namespace qel::protocol
