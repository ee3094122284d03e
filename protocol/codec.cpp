/*
 * Binds the JSON templates to the protocol's three message types, so that callers get plain
 * functions for writing, reading and naming a message.
 */
#include "protocol/codec.h"

#include "protocol/json_writer.h"
#include "protocol/schema.h"

namespace qel::protocol {

std::string encode(const Request& request) { return json::encode(request); }
std::string encode(const Operation& operation) { return json::encode(operation); }
std::string encode(const Response& response) { return json::encode(response); }

Result<Request> decode_request(std::string_view text) { return json::decode<Request>(text); }
Result<Operation> decode_operation(std::string_view text) { return json::decode<Operation>(text); }
Result<Response> decode_response(std::string_view text) { return json::decode<Response>(text); }

// The tag table is indexed by the position of the alternative held, so its order must match the
// order of the alternatives.
std::string_view tag(const Operation& operation) {
  return json::Tagged<Operation>::tags[operation.index()];
}
std::string_view tag(const Response& response) {
  return json::Tagged<Response>::tags[response.index()];
}

}  // namespace qel::protocol
