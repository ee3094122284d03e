// The device exchange and the relay against scripted peers on raw sockets: the exact request,
// the reply bounds and parsing, silences, and how a peer's answer becomes this service's reply.
#include "desktop/peers/device_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/peers/relay.h"
#include "desktop/peers/tests/support/host_read_fakes.h"

namespace qel::desktop {
namespace {

using host_read_test::FakePeer;
using host_read_test::SilentPeer;
using namespace std::chrono_literals;

// Sends requests through the exchange calls and the relay to local peers that give one scripted
// reply or none, then checks both sides: the bytes the peer received and the result the caller
// got. device_at builds the target from the peer's address, so a peer has to exist before its
// device. The exchange tests expect low-level messages such as "Connection refused", while the
// relay tests look the device up in an App and expect such failures as HTTP statuses. CAPABILITY
// is the 64-character value that the expected Authorization lines repeat.
const std::string CAPABILITY = std::string(32, 'A') + std::string(32, '0');

// Fills the device by hand, with no devices file involved, and lets parse_socket_address write
// device.address. An address that does not parse is reported with EXPECT_TRUE, since gtest's
// ASSERT macros cannot be used in a function that returns a value.
devices::Device device_at(const std::string& address, std::string id = "peer") {
  devices::Device device;
  device.id = std::move(id);
  device.name = "Peer";
  device.kind = "server";
  device.capability = CAPABILITY;
  EXPECT_TRUE(devices::parse_socket_address(address, device.address)) << address;
  return device;
}

devices::Device device_at(int port, std::string id = "peer") {
  return device_at("127.0.0.1:" + std::to_string(port), std::move(id));
}

TEST(DeviceExchange, WritesTheExactRequestHead) {
  FakePeer v4("HTTP/1.1 200 OK\r\n\r\n{}");
  auto posted = devices::call(device_at(v4.port()), "POST", "/api/sessions/ab?x=1&y", "{}");
  ASSERT_TRUE(posted) << posted.message();
  FakePeer v6("HTTP/1.1 200 OK\r\n\r\n{}", AF_INET6);
  // An IPv6 host stands in brackets so that its colons stay apart from the port's, and the
  // expected Host line keeps them.
  const std::string v6_address = "[::1]:" + std::to_string(v6.port());
  ASSERT_TRUE(devices::call(device_at(v6_address), "GET", "/api/sessions", std::nullopt));

  ASSERT_EQ(v4.requests().size(), 1u);
  EXPECT_EQ(v4.requests()[0],
            "POST /api/sessions/ab?x=1&y HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(v4.port()) +
                "\r\nAuthorization: Bearer " + CAPABILITY +
                "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                "Connection: close\r\n\r\n{}");
  ASSERT_EQ(v6.requests().size(), 1u);
  // A call without a body still sends Content-Type and a Content-Length of 0.
  EXPECT_EQ(v6.requests()[0], "GET /api/sessions HTTP/1.1\r\nHost: " + v6_address +
                                  "\r\nAuthorization: Bearer " + CAPABILITY +
                                  "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n");
}

TEST(DeviceExchange, RefusesBadPathsAndRangesWithoutConnecting) {
  FakePeer peer("HTTP/1.1 200 OK\r\n\r\n{}");
  const auto device = device_at(peer.port());
  // Each path breaks the rule in one way: no slash after /api, a longer first segment, no leading
  // slash, or a space, tab, DEL or NUL byte. The last one needs its length, 6, since a plain
  // literal would end at the NUL.
  const std::vector<std::string> paths = {
      "/api", "/apix/", "api/x", "/api/a b", "/api/a\tb", "/api/\x7f", std::string("/api/\0", 6)};
  for (const std::string& path : paths) {
    auto reply = devices::exchange(device, "GET", path, "", std::nullopt, 1s);
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.message(), "invalid remote path") << path;
  }
  // A suffix range is refused, while the open-ended bytes=2- in the next test goes through.
  auto ranged = devices::call_read(device, "/api/voice", "bytes=-5", 1s);
  ASSERT_FALSE(ranged);
  EXPECT_EQ(ranged.message(), "invalid range");
  // The peer would have answered 200, so its empty request list is what shows that the checks come
  // before the connection.
  EXPECT_TRUE(peer.requests().empty());
}

TEST(DeviceExchange, ReadsRepliesUpToTheLimitAndParsesTheirHeads) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    std::string reply;
    int status;  // 0: refused with `message`
    std::string body_or_message;
  };
  // The limit counts the head as well as the body: the first reply is exactly REPLY_LIMIT bytes
  // long and passes, the second is one byte longer and fails. A chunked encoding is refused even
  // in capitals and behind gzip, whereas gzip alone passes its bytes on undecoded.
  const Case cases[] = {
      {head + std::string(devices::REPLY_LIMIT - head.size(), 'x'), 200,
       std::string(devices::REPLY_LIMIT - head.size(), 'x')},
      {head + std::string(devices::REPLY_LIMIT - head.size() + 1, 'x'), 0,
       "remote response too large"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n{}", 200, "{}"},  // length not consulted
      {"HTTP/1.1 200 OK\n\n{}", 0, "malformed remote response"},
      {"HTTP/1.1 OK\r\n\r\n{}", 0, "malformed remote status"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 0,
       "unsupported remote encoding"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz", 200, "zz"},
      {"", 0, "malformed remote response"},
  };
  for (const Case& c : cases) {
    FakePeer peer(c.reply);
    auto reply = devices::call(device_at(peer.port()), "GET", "/api/sessions", std::nullopt);
    if (c.status == 0) {
      // Cut to 80 characters, since a reply here can be as long as the limit.
      ASSERT_FALSE(reply) << c.reply.substr(0, 80);
      EXPECT_EQ(reply.message(), c.body_or_message);
    } else {
      ASSERT_TRUE(reply) << reply.message();
      EXPECT_EQ(reply->first, c.status);
      EXPECT_EQ(reply->second, c.body_or_message);
    }
  }

  // Each header tries one rule: a content type of 201 characters is dropped, the later of two
  // Content-Range lines wins, and a value with a control byte is dropped. A dropped header comes
  // back as nullopt and does not fail the call.
  FakePeer ranged("HTTP/1.1 206 Partial\r\nContent-Type: " + std::string(201, 't') +
                  "\r\nContent-Range: bytes 0-1/9\r\nContent-Range: bytes 2-3/9\r\n"
                  "Accept-Ranges: by\x01tes\r\n\r\nab");
  auto answer = devices::call_read(device_at(ranged.port()), "/api/voice", "bytes=2-", 1s);
  ASSERT_TRUE(answer) << answer.message();
  EXPECT_EQ(answer->status, 206);
  EXPECT_EQ(answer->content_type, std::nullopt);
  EXPECT_EQ(answer->content_range, "bytes 2-3/9");
  EXPECT_EQ(answer->accept_ranges, std::nullopt);
  EXPECT_EQ(answer->body, "ab");
  ASSERT_EQ(ranged.requests().size(), 1u);
  EXPECT_NE(ranged.requests()[0].find("\r\nRange: bytes=2-\r\nContent-Length: 0\r\n"),
            std::string::npos);
}

TEST(DeviceExchange, ASilentOrAbsentPeerFailsWithinItsBounds) {
  SilentPeer silent;
  const auto start = std::chrono::steady_clock::now();
  auto reply =
      devices::call_within(device_at(silent.port()), "GET", "/api/sessions", std::nullopt, 300ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(reply);
  // The lower bound shows that the call waited out its 300 ms and did not fail at once for another
  // reason; the upper one leaves room for a busy machine.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);

  auto refused =
      devices::call(device_at(host_read_test::unused_port()), "GET", "/api/sessions", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "Connection refused");
}

TEST(Relay, ChoosesTheReadTimeOutFromAWaitingReadFrames) {
  struct Case {
    std::optional<std::string> body;
    std::chrono::milliseconds timeout;
  };
  // A wait_ms of 10000 gives 5,000 + 10,000 = 15,000 ms; 60000 is cut to 25,000 and gives 30,000.
  // The other bodies fall back to 5,000, and one that is not JSON raises no error here.
  const Case cases[] = {
      {std::nullopt, 5'000ms},
      {R"({"type":"read_frames","after":0,"max_bytes":null,"wait_ms":10000})", 15'000ms},
      {R"({"type":"read_frames","after":0,"max_bytes":null,"wait_ms":60000})", 30'000ms},
      {R"({"type":"read_frames","after":0,"max_bytes":null})", 5'000ms},
      {R"({"type":"read_frames","wait_ms":-1})", 5'000ms},
      {R"({"type":"read_frames","wait_ms":1.5})", 5'000ms},
      {R"({"type":"status","wait_ms":10000})", 5'000ms},
      {R"(["read_frames",10000])", 5'000ms},
      {"not json", 5'000ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay_timeout(c.body), c.timeout) << c.body.value_or("<none>");
  }
}

TEST(Relay, MapsEveryOutcomeOfThePeer) {
  struct Case {
    std::string reply;
    int status;
    std::string body;
  };
  // The first reply comes back with its keys sorted, because nlohmann::json keeps objects in key
  // order and the result is dumped again. 999 and 1000 stand on either side of the highest status
  // passed on. The chunked reply is refused by the exchange itself, so the relay has no reply to
  // map and reports the device as unreachable.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"b\":1,\"a\":[2]}", 200,
       R"({"a":[2],"b":1})"},
      {"HTTP/1.1 200 OK\r\n\r\nplain words", 502, "Device sent an invalid reply"},
      {"HTTP/1.1 409 Conflict\r\n\r\nthe peer's own words", 409, "Device refused the request"},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", 401, "Device refused the request"},
      {"HTTP/1.1 999 Odd\r\n\r\n", 999, "Device refused the request"},
      {"HTTP/1.1 1000 Odd\r\n\r\n", 502, "Device refused the request"},
      {"HTTP/1.1 101 Switching\r\n\r\n", 502, "Device refused the request"},
      {"HTTP/1.1 100 Continue\r\n\r\n", 502, "Device refused the request"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", 304, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 502,
       "Device unreachable"},
  };
  for (const Case& c : cases) {
    FakePeer peer(c.reply);
    App app;
    app.devices.push_back(device_at(peer.port()));
    auto reply = relay(app, "peer", "GET", "/api/sessions", std::nullopt);
    // Success and refusal are brought to one HttpResponse, so that a single table can check both.
    HttpResponse response = reply ? HttpResponse::json(reply->dump()) : reply.error();
    EXPECT_EQ(response.status, c.status) << c.reply;
    EXPECT_EQ(response.body, c.body) << c.reply;
  }

  App app;
  app.devices.push_back(device_at(host_read_test::unused_port(), "gone"));
  // Ids are compared with their letter case, so "Gone" does not find "gone". The right id then
  // gets past the lookup and fails at the connection, which gives 502 rather than 404.
  auto unknown = relay(app, "Gone", "GET", "/api/sessions", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 404);
  EXPECT_EQ(unknown.error().body, "Unknown device");
  auto gone = relay(app, "gone", "GET", "/api/sessions", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 502);
  EXPECT_EQ(gone.error().body, "Device unreachable");
}

}  // namespace
}  // namespace qel::desktop
