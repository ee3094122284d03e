// The handoff payload: built for a paired device, and read back from a handoff file.
#include "session/handoff_payload.h"

#include <gtest/gtest.h>

namespace qel::session {
namespace {

// Hex digits in both cases, 32 in all; the round trip below shows that neither building nor
// reading a payload folds the case.
const std::string kSession = "0123456789abcdef0123456789ABCDEF";
const std::string kTicket(64, 'e');
const std::string kNode = "qel:node:v1:" + std::string(64, 'F');

TEST(HandoffPayload, CarriesNodeSessionAndTicketAsUrlSafeBase64OfCompactJson) {
  std::string payload = handoff_payload(kNode, kSession, kTicket);
  // 15 prefix characters, then 208 JSON bytes in base64: 69 whole groups of three give 276
  // characters and the one byte left gives 2, so 15 + 278 = 293.
  EXPECT_EQ(payload.size(), 293u);
  ASSERT_TRUE(payload.starts_with("qel-handoff:v1:"));
  // 15 is the length of "qel-handoff:v1:"; what follows must decode on its own.
  auto json = base64url_decode(payload.substr(15));
  ASSERT_TRUE(json) << json.message();
  EXPECT_EQ(*json, "{\"node\":\"" + kNode + "\",\"session\":\"" + kSession + "\",\"ticket\":\"" +
                       kTicket + "\"}");
  EXPECT_EQ(json->size(), 208u);
  EXPECT_EQ(payload.find_first_of("=+/"), std::string::npos);

  auto ticket = handoff_ticket_from_file(payload, kSession);
  ASSERT_TRUE(ticket) << ticket.message();
  EXPECT_EQ(*ticket, kTicket);
}

TEST(HandoffPayload, Base64FollowsTheUrlSafeAlphabetWithoutPadding) {
  EXPECT_EQ(base64url_encode(""), "");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode("fo"), "Zm8");
  EXPECT_EQ(base64url_encode("foo"), "Zm9v");
  // The bits of fb ff split into 62, 63 and a last group of 60: the first two are the values where
  // the URL-safe alphabet has "-" and "_" instead of "+" and "/".
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(*base64url_decode("-_8"), "\xfb\xff");
  EXPECT_EQ(*base64url_decode("Zm9vYg"), "foob");
  // Padding is refused even where it would be correct. "Z" holds only six bits, less than a byte;
  // "Zh" leaves non-zero bits after its one byte, so "Zg" stays the only spelling of "f".
  for (const char* bad : {"Zg==", "Zm8=", "Z", "Zh", "+/8", "Zm 9v"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(HandoffPayload, NodeIdentityIsThePrefixAnd64HexDigits) {
  EXPECT_TRUE(valid_node_identity(kNode));
  EXPECT_TRUE(valid_node_identity("qel:node:v1:" + std::string(32, 'a') + std::string(32, '9')));
  EXPECT_FALSE(valid_node_identity("qel:node:v1:" + std::string(63, 'a')));
  EXPECT_FALSE(valid_node_identity("qel:node:v1:" + std::string(65, 'a')));
  EXPECT_FALSE(valid_node_identity("qel:node:v1:" + std::string(63, 'a') + "g"));
  EXPECT_FALSE(valid_node_identity("qel:node:v2:" + std::string(64, 'a')));
}

// Wraps any JSON in a valid prefix and encoding, so that a refusal comes from the content.
std::string payload_of(const std::string& json) {
  return "qel-handoff:v1:" + base64url_encode(json);
}

TEST(HandoffPayload, FileContentIsRefusedWithItsReason) {
  std::string good = handoff_payload(kNode, kSession, kTicket);
  struct Case {
    std::string content;
    std::string refusal;  // empty: accepted
  };
  // The size limit counts the raw content: 2048 bytes pass and 2049 fail, although trimming would
  // leave the same 293-byte payload. The session is judged before the ticket: the array has
  // neither and is refused for its session.
  std::vector<Case> cases = {
      {good + "\n", ""},
      {"\r\n \t" + good + " \u00a0\n", ""},
      {good + std::string(2048 - good.size(), ' '), ""},
      {good + std::string(2049 - good.size(), ' '), "handoff size limit"},
      {"\xff" + good, "handoff file is not valid UTF-8 text"},
      {"QEL-HANDOFF:v1:" + good.substr(15), "not a QEL handoff"},
      {good.substr(1), "not a QEL handoff"},
      {"", "not a QEL handoff"},
      {payload_of("{\"session\":\"" + kSession.substr(1) + "0\",\"ticket\":\"t\"}"),
       "different session"},
      {payload_of("{\"ticket\":\"t\"}"), "different session"},
      {payload_of("{\"session\":7,\"ticket\":\"t\"}"), "different session"},
      {payload_of("[\"" + kSession + "\"]"), "different session"},
      {payload_of("{\"session\":\"" + kSession + "\"}"), "missing ticket"},
      {payload_of("{\"session\":\"" + kSession + "\",\"ticket\":null}"), "missing ticket"},
  };
  for (const auto& c : cases) {
    auto ticket = handoff_ticket_from_file(c.content, kSession);
    if (c.refusal.empty()) {
      EXPECT_TRUE(ticket) << c.content << ": " << ticket.message();
    } else {
      ASSERT_FALSE(ticket) << c.content;
      EXPECT_EQ(ticket.message(), c.refusal) << c.content;
    }
  }
  // Padding and broken JSON end with the decoder's and the parser's own errors.
  std::string json = "{\"session\":\"" + kSession + "\",\"ticket\":\"t\"}";
  // The same JSON is accepted first, so the added "=" alone causes the next refusal.
  ASSERT_TRUE(handoff_ticket_from_file(payload_of(json), kSession));
  EXPECT_FALSE(handoff_ticket_from_file(payload_of(json) + "=", kSession));
  auto broken = handoff_ticket_from_file(payload_of("{\"session\":"), kSession);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.message().find("parse error"), std::string::npos) << broken.message();
}

}  // namespace
}  // namespace qel::session
