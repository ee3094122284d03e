// The stream bridge through the real service, a WebSocket client of ours as the page and the
// fake terminal service as the host.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "desktop/external/tests/support/external_service.h"
#include "desktop/external/tests/support/fake_terminal_service.h"
#include "desktop/sessions/tests/support/doorbell_websocket.h"

namespace qel::desktop::external_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sessions_test::SessionService;
using sessions_test::TestWebSocket;

const std::string S1 = "s_0123456789abcdef0123456789abcdef";
const std::string OBSERVING =
    R"({"reason":"observing: take control to type into this session","state":"observing","type":"control"})";

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = service_with({{"external-box", host_.url(), host_.token()}});
  }

  std::unique_ptr<TestWebSocket> connect(const std::string& path) {
    return std::make_unique<TestWebSocket>(service_->process().port(),
                                           service_->process().host(), path);
  }
  // A page past its "auth", with the host's stream open.
  std::unique_ptr<TestWebSocket> page() {
    auto socket = connect("/api/external/external-box/" + S1 + "/stream");
    EXPECT_EQ(socket->status(), 101);
    const std::size_t before = host_.accepted_streams();
    socket->send_text(auth());
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         host_.accepted_streams() == before && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(host_.accepted_streams(), before + 1);
    return socket;
  }
  std::string auth() const {
    return json{{"type", "auth"}, {"token", service_->capability()}}.dump();
  }
  // The next text or binary message, skipping nothing.
  static std::string next_text(TestWebSocket& socket) {
    auto frame = socket.next(5s);
    if (!frame) return "<none>";
    if (frame->opcode != TestWebSocket::text) return "<opcode " + std::to_string(frame->opcode) + ">";
    return frame->payload;
  }
  // The page is told nothing more and sees a close frame, then the end.
  static void expect_closed_silently(TestWebSocket& socket, std::chrono::milliseconds limit) {
    auto frame = socket.next(limit);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, TestWebSocket::close) << frame->payload;
  }
  bool wait_received(std::size_t count) { return host_.wait_received(count, 5s); }

  FakeTerminalService host_;
  std::unique_ptr<SessionService> service_;
};

TEST_F(StreamTest, RefusesBadPathsAndPagesThatDoNotProveTheCapability) {
  auto bad = connect("/api/external/external-box/short/stream");
  EXPECT_EQ(bad->status(), 400);
  EXPECT_EQ(bad->refusal_body(), "");
  auto unknown = connect("/api/external/external-none/" + S1 + "/stream");
  EXPECT_EQ(unknown->status(), 404);
  EXPECT_EQ(unknown->refusal_body(), "");

  const std::string path = "/api/external/external-box/" + S1 + "/stream";
  auto wrong = connect(path);
  ASSERT_EQ(wrong->status(), 101);
  wrong->send_text(R"({"type":"auth","token":")" + std::string(64, '0') + "\"}");
  expect_closed_silently(*wrong, 5s);
  auto binary = connect(path);
  binary->send(TestWebSocket::binary, auth());
  expect_closed_silently(*binary, 5s);
  auto silent = connect(path);
  const auto started = std::chrono::steady_clock::now();
  expect_closed_silently(*silent, 8s);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 4500ms);
  EXPECT_EQ(host_.accepted_streams(), 0u);
}

TEST_F(StreamTest, TypingNeedsControlAndControlMovesBetweenPages) {
  auto a = page();
  // The upstream handshake carried the cookie and no bearer.
  const auto upgrade = host_.requests().back();
  EXPECT_EQ(upgrade.target, "/sessions/" + S1 + "/stream");
  EXPECT_EQ(upgrade.cookie, "mirskd_session=" + host_.token());
  EXPECT_EQ(upgrade.authorization, "");

  // Input before control: dropped, one notice a second however fast the page types.
  for (int i = 0; i < 11; ++i) a->send(TestWebSocket::binary, "x");
  a->send_text(R"({"type":"resize","cols":80})");
  EXPECT_EQ(next_text(*a), OBSERVING);
  // "pause" and "ping" pass without control, in their own form.
  a->send_text(R"({"type":"ping", "n":1})");
  a->send_text(R"({"type":"pause"})");
  ASSERT_TRUE(wait_received(2));
  EXPECT_EQ(host_.received()[0].bytes, R"({"type":"ping", "n":1})");
  EXPECT_EQ(host_.received()[1].bytes, R"({"type":"pause"})");
  EXPECT_EQ(host_.received().size(), 2u);
  EXPECT_FALSE(a->next(300ms));  // no second notice within the second
  std::this_thread::sleep_for(1s);
  a->send(TestWebSocket::binary, "y");
  EXPECT_EQ(next_text(*a), OBSERVING);

  // Under control, input and resizes reach the host unchanged.
  a->send_text(R"({"type":"take_control"})");
  EXPECT_EQ(next_text(*a), R"({"generation":1,"state":"granted","type":"control"})");
  a->send(TestWebSocket::binary, std::string("ls\r\0\xff", 5));
  a->send_text(R"({"type":"resize","cols":120,"rows":40})");
  ASSERT_TRUE(wait_received(4));
  auto received = host_.received();
  EXPECT_EQ(received[2].kind, FakeTerminalService::Received::binary);
  EXPECT_EQ(received[2].bytes, std::string("ls\r\0\xff", 5));
  EXPECT_EQ(received[3].kind, FakeTerminalService::Received::text);
  EXPECT_EQ(received[3].bytes, R"({"type":"resize","cols":120,"rows":40})");

  // A second page is refused, a takeover given as a string is no takeover, true takes over.
  auto b = page();
  b->send_text(R"({"type":"take_control"})");
  EXPECT_EQ(next_text(*b),
            R"({"reason":"another view is typing in this session; take over to type here","state":"refused","type":"control"})");
  b->send_text(R"({"type":"take_control","takeover":"true"})");
  EXPECT_EQ(json::parse(next_text(*b))["state"], "refused");
  b->send_text(R"({"type":"take_control","takeover":true})");
  EXPECT_EQ(next_text(*b), R"({"generation":2,"state":"granted","type":"control"})");
  a->send(TestWebSocket::binary, "z");
  EXPECT_EQ(next_text(*a), OBSERVING);  // the first refusal after a grant gets its notice
  a->send_text(R"({"type":"release_control"})");
  EXPECT_EQ(next_text(*a), R"({"state":"observing","type":"control"})");

  // The host's messages reach every page unchanged; its pings are answered.
  host_.send(false, R"({"type":"title","text":"make"})");
  host_.send(true, std::string("\x1b[2J\0", 5));
  for (auto* socket : {a.get(), b.get()}) {
    EXPECT_EQ(next_text(*socket), R"({"type":"title","text":"make"})");
    auto frame = socket->next(5s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, TestWebSocket::binary);
    EXPECT_EQ(frame->payload, std::string("\x1b[2J\0", 5));
  }
  const std::size_t before_ping = host_.received().size();
  host_.ping("are you there");
  ASSERT_TRUE(wait_received(before_ping + 2));
  EXPECT_EQ(host_.received()[before_ping].kind, FakeTerminalService::Received::pong);
  EXPECT_EQ(host_.received()[before_ping].bytes, "are you there");

  // The holder leaves: control is free at once.
  b->send(TestWebSocket::close, std::string("\x03\xe8", 2));
  EXPECT_TRUE(host_.wait_open_streams(1, 5s));
  a->send_text(R"({"type":"take_control"})");
  EXPECT_EQ(next_text(*a), R"({"generation":3,"state":"granted","type":"control"})");
}

TEST_F(StreamTest, UnknownTypesASecondAuthAndOverlongMessagesEndTheBridge) {
  struct Case {
    std::string name;
    TestWebSocket::Opcode opcode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown type", TestWebSocket::text, R"({"type":"input","data":"x"})"},
      {"second auth", TestWebSocket::text, ""},
      {"not JSON", TestWebSocket::text, "take_control"},
      {"no type", TestWebSocket::text, R"({"kind":"ping"})"},
      {"65,537 bytes", TestWebSocket::binary, std::string(65'537, 'k')},
  };
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = page();
    socket->send_text(R"({"type":"take_control"})");
    EXPECT_EQ(json::parse(next_text(*socket))["generation"], ++generation);
    socket->send(c.opcode, c.message.empty() ? auth() : c.message);
    expect_closed_silently(*socket, 5s);
    EXPECT_TRUE(host_.wait_open_streams(0, 5s));
  }
  // Each ended bridge released its control: a new page takes it without takeover.
  auto last = page();
  last->send_text(R"({"type":"take_control"})");
  EXPECT_EQ(json::parse(next_text(*last))["state"], "granted");
  // 65,536 bytes are still a message.
  last->send(TestWebSocket::binary, std::string(65'536, 'k'));
  ASSERT_TRUE(wait_received(1));
  EXPECT_EQ(host_.received().back().bytes.size(), 65'536u);
}

TEST_F(StreamTest, AHostThatIsSlowOrDownIsReportedAndThePageDropped) {
  const std::string path = "/api/external/external-box/" + S1 + "/stream";
  const std::string unavailable = R"({"type":"upstream_unavailable"})";
  host_.set_stream_delay(9s);
  auto slow = connect(path);
  const auto started = std::chrono::steady_clock::now();
  slow->send_text(auth());
  auto frame = slow->next(15s);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, unavailable);
  EXPECT_GE(waited, 7500ms);
  EXPECT_LT(waited, 12s);

  host_.stop();
  auto down = connect(path);
  down->send_text(auth());
  EXPECT_EQ(next_text(*down), unavailable);
  auto after = down->next(2s);  // dropped, without a closing handshake
  EXPECT_FALSE(after && after->opcode == TestWebSocket::close);
  EXPECT_TRUE(down->at_end(2s));
}

}  // namespace
}  // namespace qel::desktop::external_test
