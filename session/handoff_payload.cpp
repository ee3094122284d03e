/*
 * Packs node, session and ticket into one prefixed text and gets the ticket back out of it.
 * Reading goes through layers, from size and UTF-8 to prefix, Base64, JSON and session, and stops
 * at the first that fails.
 */
#include "session/handoff_payload.h"

#include <array>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>

#include "protocol/utf8.h"
#include "session/utf8_text.h"

namespace qel::session {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unicode White_Space.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Surrounding white space removed from valid UTF-8 text.
std::string_view trim(std::string_view text) {
  auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = begin + text.size();
  // The size stands for "nothing found yet", since no character starts there. For " ab\n", first
  // becomes 1 and last 3, which leaves "ab".
  std::size_t first = text.size();
  std::size_t last = 0;
  for (auto* p = begin; p < end;) {
    // A malformed sequence has length 0 and would stall this loop, so the text must have passed
    // valid_utf8.
    std::size_t length = protocol::utf8::sequence_length(p, end);
    if (!is_white_space(protocol::utf8::decode(p, length))) {
      std::size_t offset = static_cast<std::size_t>(p - begin);
      if (first == text.size()) first = offset;
      last = offset + length;
    }
    p += length;
  }
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

}  // namespace

bool valid_node_identity(std::string_view node) {
  // The exact size is checked first, so the loop below sees 64 characters and an empty or longer
  // tail cannot pass.
  if (node.size() != kNodePrefix.size() + 64 || !node.starts_with(kNodePrefix)) return false;
  for (char c : node.substr(kNodePrefix.size())) {
    if (!is_hex(c)) return false;
  }
  return true;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to the unpadded length: 1, 2 and 3 bytes take 2, 3 and 4 symbols.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    // Through unsigned char, because a byte from 0x80 up could otherwise sign-extend and overwrite
    // the neighbouring bytes of the group.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(group >> shift) & 0x3F]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two symbols, the second padded with four zero bits: "A" (0x41) becomes "QQ".
  if (rest == 1) {
    std::uint32_t group = at(i) << 16;
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
  } else if (rest == 2) {
    std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8);
    for (int shift : {18, 12, 6}) out.push_back(kAlphabet[(group >> shift) & 0x3F]);
  }
  return out;
}

Result<std::string> base64url_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (sextet(text[i]) < 0) {
      return fail("invalid Base64 symbol at offset " + std::to_string(i));
    }
  }
  // A lone symbol after the groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return fail("invalid Base64 length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // Only the low `bits` bits are still pending; older ones shift out of the top harmlessly. After
  // each symbol fewer than 8 remain.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    buffer = (buffer << 6) | static_cast<std::uint32_t>(sextet(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // "QQ" leaves four zero bits and decodes to "A"; "QR" leaves 0001 and is refused, so two texts
  // cannot decode to the same bytes.
  if ((buffer & ((1u << bits) - 1)) != 0) return fail("invalid last Base64 symbol");
  return out;
}

std::string handoff_payload(std::string_view node, std::string_view session,
                            std::string_view ticket) {
  // The ordered type keeps the members as listed; plain json would sort them by name.
  nlohmann::ordered_json object = {{"node", node}, {"session", session}, {"ticket", ticket}};
  // Invalid UTF-8 in an argument becomes the replacement character, where the default handler
  // would throw.
  std::string json = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::string(kHandoffPrefix) + base64url_encode(json);
}

Result<std::string> handoff_ticket_from_file(std::string_view content, std::string_view session) {
  if (content.size() > kHandoffFileLimit) return fail("handoff size limit");
  if (!valid_utf8(content)) return fail("handoff file is not valid UTF-8 text");
  std::string_view text = trim(content);
  if (!text.starts_with(kHandoffPrefix)) return fail("not a QEL handoff");
  auto decoded = base64url_decode(text.substr(kHandoffPrefix.size()));
  if (!decoded) return decoded.error();

  nlohmann::json document;
  try {
    document = nlohmann::json::parse(*decoded);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  // A document that is no object, a missing member and a non-string all give null. The pointer
  // refers into `document`, so the ticket is copied on return.
  auto member = [&](const char* name) -> const std::string* {
    if (!document.is_object()) return nullptr;
    auto found = document.find(name);
    if (found == document.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
  };
  const std::string* payload_session = member("session");
  if (payload_session == nullptr || *payload_session != session) return fail("different session");
  const std::string* ticket = member("ticket");
  if (ticket == nullptr) return fail("missing ticket");
  return *ticket;
}

}  // namespace qel::session
