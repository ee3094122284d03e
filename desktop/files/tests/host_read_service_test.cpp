// The host-read routes of the real service against a fake host daemon.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "desktop/peers/device_exchange.h"
#include "desktop/files/tests/support/files_service.h"
#include "desktop/peers/tests/support/host_read_fakes.h"

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;
using files_test::Service;
using host_read_test::FakePeer;
using HttpReply = testing::Reply;

// The members depend on each other in declaration order: the folder names the socket path, and the
// path goes to the service as an option. The service starts before the test body runs, so a test
// creates its FakePeer on a path the service already knows.
class HostReadService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.started()); }
  void TearDown() override { fs::remove_all(folder_); }

  HttpReply get(const std::string& path, const std::string& range = "") {
    // With no range given, no Range line is sent at all, rather than an empty one.
    return service_.get(path, range.empty() ? "" : "Range: " + range + "\r\n");
  }

  fs::path folder_ = [] {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "qel-daemon-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  fs::path socket_ = folder_ / "host-read.sock";
  Service service_{{"--host-read-socket", socket_.string()}};
};

TEST_F(HostReadService, DaemonRepliesPassThroughWithTheirStatus) {
  FakePeer daemon(socket_,
                  "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/ogg\r\n"
                  "Content-Range: bytes 100-103/1000\r\nAccept-Ranges: bytes\r\n\r\nogg!");
  // The device route for "local" reaches the daemon as plain /voice. Cache-Control is not in the
  // daemon's reply, so the service adds it.
  HttpReply reply = get("/api/devices/local/voice?id=v1", "bytes=100-103");
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.header("content-type"), "audio/ogg");
  EXPECT_EQ(reply.header("content-range"), "bytes 100-103/1000");
  EXPECT_EQ(reply.header("accept-ranges"), "bytes");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  EXPECT_EQ(reply.body, "ogg!");
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0],
            "GET /voice?id=v1 HTTP/1.1\r\nHost: host-read\r\nRange: bytes=100-103\r\n"
            "Connection: close\r\n\r\n");

  // A list of ranges is refused before the daemon is contacted, so its request count stays at one.
  HttpReply invalid = get("/api/voice", "bytes=0-1,5-9");
  EXPECT_EQ(invalid.status, 416);
  EXPECT_EQ(invalid.body, "Invalid range");
  EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST_F(HostReadService, OversizedOrChunkedRepliesAreRefused) {
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ncode\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\n" + std::string(devices::REPLY_LIMIT, 'c'),
  };
  for (const std::string& raw : replies) {
    // A Unix socket cannot be bound to a path that exists, so the previous daemon's file goes
    // first. On the first pass there is nothing to remove, which is no error.
    fs::remove(socket_);
    FakePeer daemon(socket_, raw);
    HttpReply reply = get("/api/code?room=r1");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, "MIRSK host read unavailable");
  }
  // A complete error reply from the daemon is a valid answer and keeps its own status and text
  // instead of becoming 502.
  fs::remove(socket_);
  FakePeer daemon(socket_, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno room");
  HttpReply missing = get("/api/code/context?view=x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no room");
}

}  // namespace
}  // namespace qel::desktop
