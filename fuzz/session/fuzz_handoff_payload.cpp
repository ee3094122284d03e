// Arbitrary bytes as the content of a handoff file: never a crash; a ticket is only ever found
// for the session the payload names; the URL-safe Base64 reader accepts only what the writer
// would write, and a payload the writer builds always reads back to its ticket.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/handoff_payload.h"

namespace {

constexpr std::string_view kSession = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kNode =
    "qel:node:v1:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::session;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The file as read: whatever comes back is a ticket for this session only.
  if (auto ticket = handoff_ticket_from_file(bytes, kSession)) {
    if (bytes.size() > kHandoffFileLimit) std::abort();
    if (handoff_ticket_from_file(bytes, "ffffffffffffffffffffffffffffffff")) std::abort();
  }

  // Base64: decoding inverts encoding, and a decodable text is the one encoding of its bytes.
  auto round_trip = base64url_decode(base64url_encode(bytes));
  if (!round_trip || *round_trip != bytes) std::abort();
  if (auto decoded = base64url_decode(bytes)) {
    if (base64url_encode(*decoded) != bytes) std::abort();
  }

  // A payload built for a ticket reads back to that ticket (tickets are hex text in practice;
  // any UTF-8 text must survive).
  std::string ticket(bytes.substr(0, 200));
  if (valid_utf8(ticket)) {
    std::string payload = handoff_payload(kNode, kSession, ticket);
    auto back = handoff_ticket_from_file("  " + payload + "\n", kSession);
    if (payload.size() <= kHandoffFileLimit - 3 && (!back || *back != ticket)) std::abort();
  }
  return 0;
}
