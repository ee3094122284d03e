// The server's WebSocket layer in process: a route's handler on its own thread speaking through
// the blocking WebSocket interface, against a minimal client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "desktop/app.h"
#include "desktop/http/server.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::testing {
namespace {

// Just enough of a client: the upgrade, masked frames out, frames in.
class Client {
 public:
  Client(int port, const std::string& host, const std::string& path) : connection_(port) {
    connection_.send("GET " + path + " HTTP/1.1\r\nHost: " + host +
                     "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
                     "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    // Passing true reads the head alone, so a refusal's body is not waited for and frames that
    // came along with a 101 stay buffered for next().
    upgrade = connection_.read_reply(5s, true);
  }
  void send(std::uint8_t opcode, const std::string& payload) {
    // 0x80 is the final-fragment bit, so every frame sent here is a whole message.
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      // In the second byte 0x80 says that the frame is masked, as a client's must be. A payload of
      // 5 bytes gives 0x85.
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      // 126 announces a 16-bit length, high byte first: 300 bytes become 0x01 0x2C. Payloads must
      // stay below 65536 bytes.
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    }
    frame += std::string(4, '\0');  // a zero mask leaves the payload as it is
    connection_.send(frame + payload);
  }
  // The next frame's opcode and payload; opcode 0 when none came.
  std::pair<int, std::string> next() {
    std::string head = connection_.read_bytes(2, 5s);
    if (head.size() < 2) return {0, ""};
    // The low seven bits hold the length, or 126 when two more bytes carry it. No mask is read,
    // since a server sends its frames unmasked.
    std::size_t length = static_cast<unsigned char>(head[1]) & 0x7F;
    if (length == 126) {
      std::string extended = connection_.read_bytes(2, 5s);
      length =
          (static_cast<unsigned char>(extended[0]) << 8) | static_cast<unsigned char>(extended[1]);
    }
    return {static_cast<unsigned char>(head[0]) & 0x0F, connection_.read_bytes(length, 5s)};
  }
  Reply upgrade;

 private:
  Connection connection_;
};

class WebSocketLayer : public ::testing::Test {
 protected:
  // The socket is bound before the server exists, because the server's url must name the port.
  // Port 0 in the zeroed address lets the kernel pick a free one, which getsockname then reads
  // back.
  void SetUp() override {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 64), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    app_.url = "http://127.0.0.1:" + std::to_string(port_);
    app_.capability = std::string(64, 'c');

    std::vector<Route> routes;
    Route echo{.method = "GET", .pattern = "/api/sessions/{id}/doorbell"};
    // A response returned here is sent in place of the upgrade; nullopt lets the upgrade go ahead.
    echo.upgrade_check = [](App&, const HttpRequest& request) -> std::optional<HttpResponse> {
      if (request.params.at(0) == "refused") return HttpResponse::empty(400);
      return std::nullopt;
    };
    echo.websocket_handler = [this](App&, const HttpRequest& request, WebSocket& socket) {
      // Counts the handlers at work. They use the fixture through `this`, so TearDown waits for
      // the count to fall to zero.
      ++running_;
      // The overlong-message test sends 17 bytes, one more than this.
      socket.set_message_limit(16);
      // Makes receive() return for a ping as well, which the loop answers with the text "control"
      // so that the client can see it.
      socket.report_control_frames(true);
      std::string message;
      for (;;) {
        auto got = socket.receive(message, 10s);
        if (got == WebSocket::Receive::control) {
          socket.send_text("control");
        } else if (got != WebSocket::Receive::message) {
          break;
        } else if (message == "bye") {
          socket.close(0, "");
          break;
        } else {
          // The answer is a text frame even for a binary message, so the tests expect opcode 1 and
          // tell the two apart by the ":binary" ending.
          socket.send_text(request.params.at(0) + ":" + message +
                           (socket.last_was_binary() ? ":binary" : ""));
        }
      }
      --running_;
    };
    routes.push_back(echo);
    server_ = std::make_unique<Server>(app_, app_.url, app_.capability, std::move(routes),
                                       "/nonexistent");
    ASSERT_TRUE(server_->listen_on(fd));
    serving_ = std::thread([this] { (void)server_->run(); });
  }
  void TearDown() override {
    // The test's clients are gone by now, which lets their handlers finish. The wait is limited so
    // that a stuck handler cannot hold it for ever.
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         running_ > 0 && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(10ms);
    }
    // stop() has to come before the join, which waits for run() to return.
    server_->stop();
    serving_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  App app_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::atomic<int> running_{0};
};

TEST_F(WebSocketLayer, CarriesMessagesBothWaysWithTheSecurityHeaders) {
  // The escaped space shows that the handler gets the id decoded: its answers begin with "s 1".
  Client client(port_, host(), "/api/sessions/s%201/doorbell");
  ASSERT_EQ(client.upgrade.status, 101);
  EXPECT_EQ(client.upgrade.header("x-content-type-options"), "nosniff");
  client.send(1, "hello");
  EXPECT_EQ(client.next(), std::make_pair(1, std::string("s 1:hello")));
  client.send(2, "raw");
  EXPECT_EQ(client.next(), std::make_pair(1, std::string("s 1:raw:binary")));
  // Opcode 9 is a ping. The pong is expected first, and then the handler's own message about the
  // control frame.
  client.send(9, "");
  EXPECT_EQ(client.next(), std::make_pair(10, std::string("")));  // the pong
  EXPECT_EQ(client.next(), std::make_pair(1, std::string("control")));
  client.send(1, "bye");
  EXPECT_EQ(client.next(), std::make_pair(8, std::string(""))) << "a close frame without a code";
}

TEST_F(WebSocketLayer, EndsAnOverlongMessageWithACloseFrameWithoutCode) {
  Client client(port_, host(), "/api/sessions/a/doorbell");
  ASSERT_EQ(client.upgrade.status, 101);
  // The handler leaves its loop without calling close() here, so the close frame comes from the
  // WebSocket layer itself.
  client.send(1, std::string(17, 'x'));
  EXPECT_EQ(client.next(), std::make_pair(8, std::string("")));
}

TEST_F(WebSocketLayer, RefusesBeforeUpgradingWithTheSecurityHeaders) {
  Client refused(port_, host(), "/api/sessions/refused/doorbell");
  EXPECT_EQ(refused.upgrade.status, 400);
  EXPECT_EQ(refused.upgrade.header("cache-control"), "no-store");
  // A plain GET without the upgrade headers is answered with 426. The qualified name matters: an
  // unqualified call would also find std::exchange through its std::string argument.
  auto plain = testing::exchange(
      port_, "GET /api/sessions/a/doorbell HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(plain.status, 426);
  EXPECT_EQ(plain.header("cache-control"), "no-store");
}

}  // namespace
}  // namespace qel::desktop::testing
