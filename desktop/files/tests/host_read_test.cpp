/*
 * Checks host reads inside the test process, from the query and range rules through the parsing of
 * a raw reply to whole exchanges. In an exchange, a request built by the fixture goes through
 * host_read_here to the daemon's socket, or through host_read_device to the daemon or a listed
 * peer. A FakePeer records the bytes it receives and sends a fixed reply, so both directions can
 * be compared exactly. The daemon's socket path is held outside App, so the fixture sets it before
 * each test and clears it afterwards.
 */
#include "desktop/files/host_read.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/app.h"
#include "desktop/peers/tests/support/host_read_fakes.h"

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;
using host_read::Read;
using host_read_test::FakePeer;

std::string header_value(const HttpResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

devices::Device device_at(std::string id, const std::string& address, std::string capability) {
  devices::Device device;
  device.id = std::move(id);
  device.capability = std::move(capability);
  // This is EXPECT and not ASSERT because a fatal assertion returns without a value, which does
  // not compile in a function that returns a Device.
  EXPECT_TRUE(devices::parse_socket_address(address, device.address)) << address;
  return device;
}

TEST(HostReadQuery, AcceptsOnlyTheKindsKeysAndSafeValues) {
  struct Case {
    Read read;
    std::string query;
    std::string refusal;  // empty: accepted unchanged
  };
  // Empty pieces, empty values and a bare key such as "op" pass, but "=" has an empty key and is
  // unexpected. Keys depend on the kind: room is accepted for Code and refused for CodeContext. A
  // slash has to arrive as %2F. The length limit counts the key too: "room=" is 5 bytes, so 2,043
  // more give 2,048 and one more is too long.
  const Case cases[] = {
      {Read::Code, "room=r1&repo=app&limit=50", ""},
      {Read::Code, "", ""},
      {Read::Code, "room=&&limit=", ""},
      {Read::Code, "path=src%2Fmain.rs", ""},
      {Read::Code, "op", ""},
      {Read::Voice, "say=a.b_c~d+e-f*g", ""},
      {Read::CodeContext, "view=1&channel=2", ""},
      {Read::Code, "room=a&room=b", "Unexpected parameter"},
      {Read::Code, "say=x", "Unexpected parameter"},
      {Read::Code, "=", "Unexpected parameter"},
      {Read::CodeContext, "room=x", "Unexpected parameter"},
      {Read::Code, "path=src/main.rs", "Invalid parameter"},
      {Read::Code, "room=a b", "Invalid parameter"},
      {Read::Code, "room=a=b", "Invalid parameter"},
      // The first offending piece from the left decides.
      {Read::Code, "room=a/b&say=x", "Invalid parameter"},
      {Read::Code, "say=x&room=a/b", "Unexpected parameter"},
      {Read::Code, "room=" + std::string(2043, 'a'), ""},  // 2,048 bytes
      {Read::Code, "room=" + std::string(2044, 'a'), "Query too long"},
  };
  for (const Case& c : cases) {
    auto result = host_read::query(c.read, c.query);
    if (c.refusal.empty()) {
      // The assertion has to stop the test here, because the next line dereferences the result.
      ASSERT_TRUE(result) << c.query;
      EXPECT_EQ(*result, c.query);
    } else {
      ASSERT_FALSE(result) << c.query;
      EXPECT_EQ(result.message(), c.refusal) << c.query;
    }
  }
}

TEST(HostReadRange, DefaultsToWholeAndRefusesAnythingButOneRange) {
  // No range at all becomes an explicit request for everything from byte 0.
  EXPECT_EQ(*host_read::range(std::nullopt), "bytes=0-");
  // An open end and equal ends are both accepted, and a position may have 15 digits.
  for (std::string good : {"bytes=100-199", "bytes=0-", "bytes=123456789012345-123456789012345"}) {
    auto result = host_read::range(good);
    ASSERT_TRUE(result) << good;
    EXPECT_EQ(*result, good);
  }
  // The suffix form "-500" is refused although HTTP defines it. So are a 16-digit position, a
  // trailing blank, a capital B and a number without a dash.
  for (std::string bad : {"bytes=-500", "bytes=0-1,5-9", "bytes=1234567890123456-",
                          "bytes=", "bytes=1-2 ", "Bytes=1-2", "bytes=a-b", "bytes=1"}) {
    auto result = host_read::range(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.message(), "Invalid range");
  }
}

TEST(HostReadReply, ParsesStatusHeadersAndBody) {
  // Header names match in any case, blanks around values are trimmed and a line without a colon is
  // skipped. The head ends at the first blank line, so the second one belongs to the body.
  // Content-Length says 99 while the body has 12 bytes, and the reply is still accepted whole.
  auto answer = devices::parse_answer(
      "HTTP/1.1 206 Partial Content\r\nCONTENT-TYPE:  audio/ogg \r\nContent-Range: bytes 0-3/9\r\n"
      "Accept-Ranges: bytes\r\nContent-Length: 99\r\nno colon line\r\n"
      "accept-ranges: none\r\n\r\nbody\r\n\r\nmore");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 206);
  EXPECT_EQ(answer->content_type, "audio/ogg");
  EXPECT_EQ(answer->content_range, "bytes 0-3/9");
  EXPECT_EQ(answer->accept_ranges, "none");  // the later line decides
  EXPECT_EQ(answer->body, "body\r\n\r\nmore");

  // An overlong content type is dropped on its own; the rest of the reply stays usable.
  auto long_type = devices::parse_answer(
      "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(300, 'x') + "\r\n\r\n");
  ASSERT_TRUE(long_type);
  EXPECT_EQ(long_type->content_type, std::nullopt);

  struct Refused {
    std::string raw;
    std::string message;
  };
  // In order: a head without its closing blank line, a byte that is not valid UTF-8, a status that
  // is no number, one above 65535, a missing one, and Chunked in a list with different case. A
  // status such as 1000 still parses and is dealt with later, in the exchange.
  const Refused refused[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", "malformed remote response"},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", "malformed remote response"},
      {"HTTP/1.1 abc\r\n\r\n", "malformed remote status"},
      {"HTTP/1.1 70000\r\n\r\n", "malformed remote status"},
      {"HTTP/1.1\r\n\r\n", "malformed remote status"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n",
       "unsupported remote encoding"},
  };
  for (const Refused& r : refused) {
    auto result = devices::parse_answer(r.raw);
    ASSERT_FALSE(result) << r.raw;
    EXPECT_EQ(result.message(), r.message) << r.raw;
  }
}

// A service state with a temporary folder that holds the daemon's socket.
class HostReadExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qel-host-read-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    app_.state_dir = folder_;
    app_.lasting_dir = app_.state_dir;
    socket_ = folder_ / "host-read.sock";
    set_host_read_socket(socket_);
  }
  void TearDown() override {
    // An empty path means that no daemon is hosted. Without this reset, the next user of the
    // setting would inherit a path in a deleted folder.
    set_host_read_socket({});
    fs::remove_all(folder_);
  }

  // The path is only what the request claims. The target asked of the daemon or peer follows from
  // the Read kind, which is why some tests pass "/x".
  HttpRequest get(std::string path, std::string query,
                  std::optional<std::string> range = std::nullopt) {
    HttpRequest request;
    request.method = "GET";
    request.path = std::move(path);
    request.query = std::move(query);
    if (range) request.headers.emplace_back("Range", *range);
    return request;
  }

  fs::path folder_;
  fs::path socket_;
  App app_;
};

TEST_F(HostReadExchange, WritesTheExactRequestAndPassesTheReplyThrough) {
  FakePeer daemon(socket_,
                  "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/ogg\r\n"
                  "Content-Range: bytes 100-199/1000\r\nAccept-Ranges: bytes\r\n"
                  "X-Other: dropped\r\n\r\nsound");
  // The Range given here must not show up in requests[0]: ranges are passed on for Voice, not for
  // Code.
  HttpResponse code =
      host_read_here(app_, Read::Code, get("/api/code", "room=r1&repo=app&limit=50", "bytes=1-2"));
  HttpResponse bare = host_read_here(app_, Read::CodeContext, get("/api/code/context", ""));
  // A Voice read without a range still sends one, the default "bytes=0-".
  HttpResponse voice = host_read_here(app_, Read::Voice, get("/api/voice", "id=7"));
  HttpResponse ranged =
      host_read_here(app_, Read::Voice, get("/api/voice", "", std::string("bytes=100-199")));

  auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0],
            "GET /code?room=r1&repo=app&limit=50 HTTP/1.1\r\nHost: host-read\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(requests[1],
            "GET /code/context HTTP/1.1\r\nHost: host-read\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[2],
            "GET /voice?id=7 HTTP/1.1\r\nHost: host-read\r\nRange: bytes=0-\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(requests[3],
            "GET /voice HTTP/1.1\r\nHost: host-read\r\nRange: bytes=100-199\r\n"
            "Connection: close\r\n\r\n");

  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.content_type, "audio/ogg");
  EXPECT_EQ(header_value(ranged, "Content-Range"), "bytes 100-199/1000");
  EXPECT_EQ(header_value(ranged, "Accept-Ranges"), "bytes");
  // Only the reply headers the exchange knows are carried over; this one was in the daemon's reply
  // and is gone.
  EXPECT_EQ(header_value(ranged, "X-Other"), "<none>");
  EXPECT_EQ(ranged.body, "sound");
}

TEST_F(HostReadExchange, DaemonStatusesPassThroughAndInformationalBecomes502) {
  struct Case {
    std::string reply;
    int status;
    std::string body;
  };
  // Real final statuses pass unchanged, even with an empty body. 101 is informational and 1000 is
  // no HTTP status, so neither can be given to the client as the result; both become 502 but keep
  // the daemon's body.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno such room", 404,
       "no such room"},
      {"HTTP/1.1 503 Busy\r\n\r\n", 503, ""},
      {"HTTP/1.1 101 Switching\r\nContent-Type: text/plain\r\n\r\nupgrade", 502, "upgrade"},
      {"HTTP/1.1 1000 Odd\r\n\r\nodd", 502, "odd"},
  };
  for (const Case& c : cases) {
    fs::remove(socket_);
    FakePeer daemon(socket_, c.reply);
    HttpResponse response = host_read_here(app_, Read::Code, get("/api/code", ""));
    EXPECT_EQ(response.status, c.status) << c.reply;
    EXPECT_EQ(response.body, c.body) << c.reply;
  }
  // The content type also survives the change of status to 502.
  fs::remove(socket_);
  FakePeer daemon(socket_, "HTTP/1.1 101 Switching\r\nContent-Type: text/plain\r\n\r\nupgrade");
  EXPECT_EQ(host_read_here(app_, Read::Code, get("/api/code", "")).content_type, "text/plain");
}

TEST_F(HostReadExchange, BrokenRepliesAndMissingDaemonAreUnavailable) {
  // The three faults are an encoding that is not supported, a head that never ends, and a reply
  // that exceeds the limit by the 19 bytes of its head.
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n",
      "HTTP/1.1 200 OK\r\n\r\n" + std::string(devices::REPLY_LIMIT, 'x'),
  };
  for (const std::string& reply : replies) {
    fs::remove(socket_);
    FakePeer daemon(socket_, reply);
    HttpResponse response = host_read_here(app_, Read::Code, get("/api/code", ""));
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(response.body, "MIRSK host read unavailable");
  }
  // The path is still configured but nothing listens there. That gives 502, unlike the 404 for a
  // node with no socket path.
  fs::remove(socket_);
  HttpResponse absent = host_read_here(app_, Read::Code, get("/api/code", ""));
  EXPECT_EQ(absent.status, 502);
  EXPECT_EQ(absent.body, "MIRSK host read unavailable");

  // A reply of exactly the limit, head included, still passes.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The head's 19 bytes are taken off the body, so the total is exactly REPLY_LIMIT.
  FakePeer daemon(socket_, head + std::string(devices::REPLY_LIMIT - head.size(), 'x'));
  EXPECT_EQ(host_read_here(app_, Read::Code, get("/api/code", "")).status, 200);
}

TEST_F(HostReadExchange, RefusalsComeBeforeTheDaemonIsAsked) {
  // This daemon would answer 200 to anything, so each refusal below must come from the checks, and
  // its empty request list proves that it was not asked.
  FakePeer daemon(socket_, "HTTP/1.1 200 OK\r\n\r\n");
  struct Case {
    Read read;
    std::string query;
    std::optional<std::string> range;
    int status;
    std::string body;
  };
  // The last case is wrong twice, since room is no Voice parameter and "bytes=-1" is no accepted
  // range. It gets 400 and not 416.
  const Case cases[] = {
      {Read::Voice, "", "bytes=-500", 416, "Invalid range"},
      {Read::Voice, "", "bytes=0-1,5-9", 416, "Invalid range"},
      {Read::Voice, "", "bytes=\x01", 416, "Invalid range"},
      {Read::Code, "room=a&room=b", std::nullopt, 400, "Unexpected parameter"},
      {Read::Voice, "room=x", "bytes=-1", 400, "Unexpected parameter"},  // the query first
  };
  for (const Case& c : cases) {
    HttpResponse response = host_read_here(app_, c.read, get("/api/x", c.query, c.range));
    EXPECT_EQ(response.status, c.status) << c.query;
    EXPECT_EQ(response.body, c.body) << c.query;
  }
  EXPECT_TRUE(daemon.requests().empty());

  // The workspace check precedes all others. "say=1" would otherwise give 400 for Code and the
  // unlisted "laptop-2" would give 404, yet both devices answer 403.
  app_.attach_only = true;
  for (std::string device : {"local", "laptop-2"}) {
    HttpResponse response = host_read_device(app_, device, Read::Code, get("/api/x", "say=1"));
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "Owner workspace required");
  }
  EXPECT_EQ(host_read_here(app_, Read::Voice, get("/api/voice", "")).status, 403);
}

TEST_F(HostReadExchange, WithoutASocketThisNodeDoesNotHostTheDaemon) {
  set_host_read_socket({});
  // The empty name selects the direct call, so both ways to the local daemon are covered.
  for (std::string device : {"", "local"}) {
    HttpResponse response = device.empty()
                                ? host_read_here(app_, Read::Voice, get("/api/voice", ""))
                                : host_read_device(app_, device, Read::Voice, get("/x", ""));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "This node does not host MIRSK");
  }
}

TEST_F(HostReadExchange, DeviceReadsAskThePeerWithItsCapability) {
  HttpResponse unknown = host_read_device(app_, "laptop-2", Read::Code, get("/x", "room=1"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Unknown device");
  // The same unknown device now gives 400 instead of 404, so the query is checked before the
  // device is looked up.
  HttpResponse bad_query = host_read_device(app_, "laptop-2", Read::Code, get("/x", "say=1"));
  EXPECT_EQ(bad_query.status, 400);

  // Without a socket path the fake listens on a TCP port, which becomes the device's address
  // below.
  FakePeer device("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Type: text/plain\r\n\r\nnope");
  const std::string address = "127.0.0.1:" + std::to_string(device.port());
  app_.devices.push_back(device_at("laptop-2", address, "ab12"));
  // A peer is asked on its public route, /api/voice, not on the daemon's /voice. The device's
  // capability travels as the bearer token and the range is forwarded unchanged.
  HttpResponse response =
      host_read_device(app_, "laptop-2", Read::Voice, get("/x", "id=3", std::string("bytes=5-")));
  EXPECT_EQ(response.status, 416);
  EXPECT_EQ(response.body, "nope");
  // Device ids are compared with exact case. This call finds no device, so the peer still has only
  // one request.
  EXPECT_EQ(host_read_device(app_, "Laptop-2", Read::Code, get("/x", "")).status, 404);
  ASSERT_EQ(device.requests().size(), 1u);
  EXPECT_EQ(device.requests()[0],
            "GET /api/voice?id=3 HTTP/1.1\r\nHost: " + address +
                "\r\nAuthorization: Bearer ab12\r\nContent-Type: application/json\r\n"
                "Range: bytes=5-\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // Nothing is expected to listen on port 1, so the connection fails. A peer that cannot be
  // reached has its own message, different from the one for the daemon.
  app_.devices.push_back(device_at("gone", "127.0.0.1:1", "cd34"));
  HttpResponse gone = host_read_device(app_, "gone", Read::Code, get("/x", ""));
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "Device unreachable");
}

}  // namespace
}  // namespace qel::desktop
