/*
 * Checks a request against the protocol's limits and returns the first failure, or an ok status.
 * The version comes first, then at most one rule chosen by the kind of operation. An operation
 * without a branch passes, so a new kind that needs a limit must get one here; the compiler will
 * not ask for it.
 */
#include <algorithm>
#include <variant>

#include "protocol/codec.h"

namespace qel::protocol {
namespace {

bool valid_dimensions(std::uint16_t cols, std::uint16_t rows) {
  return cols >= 1 && cols <= MAX_COLS && rows >= 1 && rows <= MAX_ROWS;
}

// Plain range tests also accept negative char values, which std::isxdigit does not allow.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Status validate(const Request& request) {
  if (request.version != PROTOCOL_VERSION) return fail("unsupported protocol version");
  const Operation& operation = request.operation;
  if (const auto* input = std::get_if<op::Input>(&operation)) {
    if (input->data.size() > INPUT_LIMIT) return fail("input limit exceeded");
  } else if (const auto* send = std::get_if<op::Send>(&operation)) {
    if (send->data.size() > INPUT_LIMIT) return fail("input limit exceeded");
  } else if (const auto* resize = std::get_if<op::Resize>(&operation)) {
    if (!valid_dimensions(resize->cols, resize->rows)) return fail("invalid dimensions");
  } else if (const auto* resize_as = std::get_if<op::ResizeAs>(&operation)) {
    if (!valid_dimensions(resize_as->cols, resize_as->rows)) return fail("invalid dimensions");
  } else if (const auto* accept = std::get_if<op::AcceptHandoff>(&operation)) {
    const std::string& ticket = accept->ticket;
    // The size is in bytes, so 63 letters plus a two-byte character count as 65 and fail.
    if (ticket.size() != 64 || !std::all_of(ticket.begin(), ticket.end(), is_hex)) {
      return fail("invalid handoff ticket");
    }
  }
  return {};
}

}  // namespace qel::protocol
