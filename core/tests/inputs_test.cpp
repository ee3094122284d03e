/*
 * Checks the keyed hash, the id rules and the decisions about sending input. An OpenSSL wrapper
 * computes SipHash independently; it is first tied to a known 2-4 value and then compared with
 * SipHash13 and with the fingerprint of a send. The Inputs tests follow one pattern: written() or
 * typed() records what happened, then decide(), active() and may_resize() are asked about it.
 * Times are passed in as plain milliseconds, so no test waits on a real clock.
 */
#include "core/inputs.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <random>
#include <string>
#include <vector>

#include "core/siphash.h"
#include "core/view_id.h"

namespace qel::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the text without a terminating zero, so an empty string gives empty data.
Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// OpenSSL's SipHash with the given rounds, as an independent reference.
std::uint64_t openssl_siphash(const std::array<std::uint8_t, 16>& key, const Bytes& message,
                              unsigned c_rounds, unsigned d_rounds) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::size_t size = 8;
  // The parameters hold pointers to size, c_rounds and d_rounds, so those must stay alive until
  // EVP_MAC_init has read them. The size asks for an 8-byte tag, matching the 64-bit result.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::array<std::uint8_t, 8> out{};
  std::size_t written = 0;
  const bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, message.data(), message.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok) << "OpenSSL SipHash unavailable";
  std::uint64_t value = 0;
  // Reads the tag as little-endian: the loop starts at out[7], which ends up in the top byte, and
  // finishes with out[0] in the lowest.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[static_cast<std::size_t>(i)];
  return value;
}

std::array<std::uint8_t, 16> counting_key() {
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

TEST(SipHash, ReferenceIsTrustworthy) {
  // The published SipHash-2-4 vector (key 00..0f, message 00..0e) pins the reference's byte
  // order before it is used with one and three rounds.
  Bytes message;
  for (std::uint8_t i = 0; i < 15; ++i) message.push_back(i);
  EXPECT_EQ(openssl_siphash(counting_key(), message, 2, 4), 0xa129ca6149be45e5ULL);
}

// Lengths 0 to 80 cover every remainder modulo the 8-byte block, with and without full blocks
// before it. The fixed seed makes a failure repeatable.
TEST(SipHash, OneThreeMatchesReference) {
  std::mt19937_64 random(7);
  for (std::size_t length = 0; length <= 80; ++length) {
    for (const auto& key : {std::array<std::uint8_t, 16>{}, counting_key()}) {
      Bytes message(length);
      for (auto& b : message) b = static_cast<std::uint8_t>(random());
      SipHash13 whole(key);
      whole.update(message);
      ASSERT_EQ(whole.finish(), openssl_siphash(key, message, 1, 3)) << "length " << length;

      // Fed in uneven pieces, the hash is the same.
      SipHash13 pieces(key);
      std::size_t at = 0;
      // Steps run from 1 to 9 and start over, so pieces end inside, at and beyond block borders. A
      // 5-byte message is fed as 1, 2 and 2.
      for (std::size_t step = 1; at < message.size(); step = step % 9 + 1) {
        const std::size_t take = std::min(step, message.size() - at);
        pieces.update(std::span(message).subspan(at, take));
        at += take;
      }
      // This is the second finish() on whole, so the check also depends on finish() giving the
      // same value when called again.
      ASSERT_EQ(pieces.finish(), whole.finish()) << "length " << length;
    }
  }
  // Pinned, so a change of the function cannot hide behind a changed reference.
  EXPECT_EQ(SipHash13().finish(), openssl_siphash({}, {}, 1, 3));
  EXPECT_EQ(SipHash13().finish(), 0xd1fba762150c532cULL);
}

TEST(SipHash, FingerprintCoversFlagLengthAndData) {
  const Bytes data = bytes("ls -la\r");
  // The hashed layout is one flag byte, the length as eight bytes with the lowest first, then the
  // data. The text has seven bytes counting the carriage return, hence the 7.
  Bytes message = {1, 7, 0, 0, 0, 0, 0, 0, 0};
  message.insert(message.end(), data.begin(), data.end());
  EXPECT_EQ(Inputs::fingerprint(true, data), openssl_siphash({}, message, 1, 3));
  message[0] = 0;
  EXPECT_EQ(Inputs::fingerprint(false, data), openssl_siphash({}, message, 1, 3));
  // Empty data still hashes the flag and the length, nine bytes in all, and not an empty message.
  EXPECT_EQ(Inputs::fingerprint(false, {}),
            openssl_siphash({}, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 3));
}

// Shared by the view id and send id tests, whose rules differ: a send id may be a single character
// and may use punctuation.
struct IdCase {
  std::string text;
  bool valid;
};

// The cases sit on both sides of each limit: 60 letters plus four more characters make 64 and
// pass, 65 fail, and seven fail where eight pass. Underscore, space and a non-ASCII letter fail on
// content, not on length.
TEST(ViewId, EightTo64LettersDigitsOrDash) {
  const IdCase cases[] = {
      {"abcdefgh", true},   {std::string(60, 'a') + "Z9-0", true},
      {"abcdefg", false},   {std::string(65, 'a'), false},
      {"abcd_efgh", false}, {"abcd efgh", false},
      {"abcdéfgh", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_view_id(c.text), c.valid) << c.text;
}

// A send id is 1 to 64 bytes from '!' to '~', so space, tab, DEL and the bytes of a UTF-8 letter
// are refused. A good id does not make up for a bad view id.
TEST(Inputs, ValidNeedsViewSourceAndPrintableId) {
  const std::string view = "view-0001";
  const IdCase ids[] = {
      {"1", true},        {std::string(64, '!'), true},  {"~id{}", true},
      {"", false},        {std::string(65, 'a'), false}, {"send 1", false},
      {"send\t1", false}, {"send\x7F", false},           {"s\xC3\xA9nd", false},
  };
  for (const auto& c : ids) EXPECT_EQ(Inputs::valid(view, c.text), c.valid) << c.text;
  EXPECT_FALSE(Inputs::valid("short", "1"));
}

constexpr const char* kA = "view-aaaa";
constexpr const char* kB = "view-bbbb";

TEST(Inputs, NonHumanSendGoesAtOnceBeforeAnyHumanSend) {
  Inputs inputs;
  EXPECT_EQ(inputs.decide(kA, "1", false, bytes("x"), 0), Decision::go());
}

// One question to decide(). A send is identified by source and id together, while human and data
// decide whether a repeat is a duplicate or a conflict.
struct QuietCase {
  const char* source;
  const char* id;
  bool human;
  const char* data;
  std::uint64_t now_ms;
  Decision expected;
};

// A human send "h1" of "ls" from view A was delivered at 1,000 ms.
TEST(Inputs, QuietTimeAfterHumanInput) {
  // All cases share this object, so decide() must not record anything: if the first n1 were
  // remembered, the later ones would come back as duplicates. The quiet time is 3,000 ms, so at
  // 2,500 ms, with 1,500 elapsed, 1,500 remain, and at exactly 4,000 ms the send may go.
  Inputs inputs;
  inputs.written(kA, "h1", true, bytes("ls"), 1'000);
  const QuietCase cases[] = {
      {kB, "n1", false, "x", 1'000, Decision::wait(3'000)},
      {kB, "n1", false, "x", 2'500, Decision::wait(1'500)},
      {kB, "n1", false, "x", 3'999, Decision::wait(1)},
      {kB, "n1", false, "x", 4'000, Decision::go()},
      {kB, "n1", false, "x", 500, Decision::wait(3'000)},    // a clock behind counts as 0 elapsed
      {kA, "n1", false, "x", 2'500, Decision::wait(1'500)},  // also for the human's own view
      {kB, "h2", true, "x", 2'500, Decision::go()},
      {kA, "h1", true, "ls", 2'500, Decision::duplicate()},  // repeats answer inside it
      {kA, "h1", true, "ls", 90'000, Decision::duplicate()},
      {kA, "h1", true, "ls ", 2'500, Decision::conflict()},
      {kA, "h1", false, "ls", 2'500, Decision::conflict()},
      {kA, "h1", true, "", 2'500, Decision::conflict()},
      {kB, "h1", true, "ls", 2'500, Decision::go()},  // the same id from another view is new
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inputs.decide(c.source, c.id, c.human, bytes(c.data), c.now_ms), c.expected)
        << c.source << " " << c.id << " " << c.human << " '" << c.data << "' at " << c.now_ms;
  }
}

// The quiet time counts from the latest human send. At 6,000 ms the send at 5,000 leaves 2,000 to
// wait; counted from the one at 2,000 it would already be over.
TEST(Inputs, OnlyHumanSendsStartTheQuietTime) {
  Inputs inputs;
  inputs.written(kA, "n1", false, bytes("x"), 1'000);
  EXPECT_EQ(inputs.last_human_ms(), std::nullopt);
  EXPECT_EQ(inputs.decide(kB, "n2", false, bytes("y"), 1'001), Decision::go());
  inputs.written(kA, "h1", true, bytes("x"), 2'000);
  inputs.written(kA, "h2", true, bytes("y"), 5'000);
  EXPECT_EQ(inputs.decide(kB, "n2", false, bytes("y"), 6'000), Decision::wait(2'000));
}

// A person typing under the lease holds programs back as a human send does: the quiet time
// runs from the last keystroke, whichever way it came, and moves on with each new one.
TEST(Inputs, KeystrokesUnderTheLeaseStartTheQuietTime) {
  // typed() moves the quiet time without naming a view, so active() stays empty. The keystroke at
  // 3,500 ms moves the end from 4,000 to 6,500.
  Inputs inputs;
  inputs.typed(1'000);
  EXPECT_EQ(inputs.last_human_ms(), 1'000u);
  EXPECT_EQ(inputs.decide(kB, "n1", false, bytes("x"), 2'500), Decision::wait(1'500));
  EXPECT_EQ(inputs.decide(kB, "h1", true, bytes("x"), 2'500), Decision::go());
  EXPECT_EQ(inputs.active(), std::nullopt);
  inputs.typed(3'500);
  EXPECT_EQ(inputs.decide(kB, "n1", false, bytes("x"), 4'000), Decision::wait(2'500));
  EXPECT_EQ(inputs.decide(kB, "n1", false, bytes("x"), 6'499), Decision::wait(1));
  EXPECT_EQ(inputs.decide(kB, "n1", false, bytes("x"), 6'500), Decision::go());
  // A human send after the keystrokes carries the quiet time on from its own moment.
  inputs.written(kA, "h2", true, bytes("y"), 7'000);
  EXPECT_EQ(inputs.decide(kB, "n1", false, bytes("x"), 9'999), Decision::wait(1));
  EXPECT_EQ(inputs.decide(kB, "n1", false, bytes("x"), 10'000), Decision::go());
}

// Ids 0 to 256 are 257 sends, one more than is remembered, so only id 0 is forgotten. Asking for
// it with other data tells the two states apart: a remembered id would answer conflict, as 256
// does, while a forgotten one counts as new.
TEST(Inputs, RemembersTheLast256Sends) {
  Inputs inputs;
  for (int n = 0; n <= 256; ++n) {
    inputs.written(kA, std::to_string(n), false, bytes("x"), 0);
  }
  EXPECT_EQ(inputs.decide(kA, "0", false, bytes("other"), 0), Decision::go());
  EXPECT_EQ(inputs.decide(kA, "1", false, bytes("x"), 0), Decision::duplicate());
  EXPECT_EQ(inputs.decide(kA, "256", false, bytes("other"), 0), Decision::conflict());
}

// A history of sends, perhaps followed by an explicit focus, and the resize rights that result for
// both views.
struct ResizeCase {
  const char* name;
  std::vector<std::pair<const char*, bool>> sends;  // (source, human), in order
  const char* focus;                                // an explicit focus afterwards, or null
  std::optional<std::string> active;
  bool a_may_resize;
  bool b_may_resize;
};

// With no active view either one may resize; once there is one, only that view may. Human sends
// and focus() set it and the latest wins, while non-human sends leave it alone.
TEST(Inputs, FocusDecidesWhoMayResize) {
  const ResizeCase cases[] = {
      {"no focus", {}, nullptr, std::nullopt, true, true},
      {"non-human send", {{kA, false}}, nullptr, std::nullopt, true, true},
      {"human send", {{kA, true}}, nullptr, kA, true, false},
      {"later human send", {{kA, true}, {kB, true}}, nullptr, kB, false, true},
      {"non-human keeps focus", {{kA, true}, {kB, false}}, nullptr, kA, true, false},
      {"explicit focus", {{kA, true}}, kB, kB, false, true},
      {"focus without sends", {}, kA, kA, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs inputs;
    int id = 0;
    for (const auto& [source, human] : c.sends) {
      // Each send gets a fresh id, so no step in a case repeats an earlier send.
      inputs.written(source, std::to_string(++id), human, bytes("x"), 0);
    }
    if (c.focus) inputs.focus(c.focus);
    EXPECT_EQ(inputs.active(), c.active);
    EXPECT_EQ(inputs.may_resize(kA), c.a_may_resize);
    EXPECT_EQ(inputs.may_resize(kB), c.b_may_resize);
  }
}

}  // namespace
}  // namespace qel::core
