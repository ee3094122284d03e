// The doorbell WebSocket of the real service over real keepers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "desktop/http/unproven_sockets.h"
#include "desktop/sessions/tests/support/doorbell_exchanges.h"
#include "desktop/sessions/tests/support/doorbell_websocket.h"
#include "desktop/sessions/tests/support/sessions_service.h"

namespace qel::desktop::sessions_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// How long a test waits for a frame or an end; only one whose event never comes waits so long.
constexpr auto EVENT = 60s;
// Half of the service's 30 s limits on a request head and on a closing handshake: a close that
// waited for the client, or for either limit, comes later; one at once comes well before, even
// on a busy machine.
constexpr auto AT_ONCE = 15s;

class Doorbell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("QEL_TERMINAL_HEARTBEAT_MS", "300", 1);
  }
  void SetUp() override {
    service_ = std::make_unique<SessionService>();
    ASSERT_TRUE(service_->ready());
  }

  std::unique_ptr<TestWebSocket> ring(const std::string& id) {
    auto socket =
        std::make_unique<TestWebSocket>(service_->process().port(), service_->process().host(),
                                        "/api/sessions/" + id + "/doorbell");
    EXPECT_EQ(socket->status(), 101);
    return socket;
  }
  std::string auth() const {
    return json({{"type", "auth"}, {"token", service_->process().capability()}}).dump();
  }
  // A doorbell past auth and subscribe, with its first event read.
  std::unique_ptr<TestWebSocket> relaying(const std::string& id) {
    auto socket = ring(id);
    socket->send_text(auth());
    socket->send_text(R"({"type":"subscribe","after":0})");
    EXPECT_TRUE(next_event(*socket));
    return socket;
  }
  Reply op(const std::string& id, const json& operation) {
    return service_->post("/api/sessions/" + id, operation.dump());
  }

  // The next event that is not a heartbeat.
  std::optional<TestWebSocket::Frame> next_event(TestWebSocket& socket) {
    for (;;) {
      auto frame = socket.next(EVENT);
      if (!frame || frame->payload != R"({"type":"heartbeat"})") return frame;
    }
  }

  // The socket ends with a close frame without a status code, and no event before it.
  void expect_closed_without_event(TestWebSocket& socket) {
    auto frame = socket.next(EVENT);
    while (frame && frame->opcode == TestWebSocket::pong) frame = socket.next(EVENT);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, TestWebSocket::close) << frame->payload;
    EXPECT_FALSE(frame->has_code());
  }

  std::unique_ptr<SessionService> service_;
};

TEST_F(Doorbell, AnnouncesOutputBeforeReadFramesHeartbeatsAndEndsWithExited) {
  std::string id = service_->create_session();
  ASSERT_FALSE(id.empty());
  auto socket = ring(id);
  ASSERT_TRUE(socket->send_text(auth()));
  ASSERT_TRUE(socket->send_text(R"({"type":"subscribe","after":0})"));

  // The shell's prompt rings first; catch up with read_frames to where it says.
  auto first = next_event(*socket);
  ASSERT_TRUE(first);
  json event = json::parse(first->payload);
  ASSERT_EQ(event["type"], "output") << first->payload;
  EXPECT_EQ(first->payload,
            json({{"epoch", 0}, {"next", event["next"]}, {"type", "output"}}).dump());
  json frames = json::parse(op(id, {{"type", "read_frames"}, {"after", 0}}).body);
  EXPECT_GE(frames["frames"].back()["next"].get<std::uint64_t>(),
            event["next"].get<std::uint64_t>());

  // Quiet: heartbeats arrive.
  std::uint64_t heard = event["next"];
  for (int seen = 0; seen < 2;) {
    auto frame = socket->next(EVENT);
    ASSERT_TRUE(frame);
    if (frame->payload == R"({"type":"heartbeat"})") ++seen;
  }

  json lease = json::parse(op(id, {{"type", "acquire"}, {"takeover", false}}).body);
  json data = json::array();
  for (char c : std::string("exit\n")) data.push_back(c);
  op(id, {{"type", "input"}, {"generation", lease["generation"]}, {"sequence", 1}, {"data", data}});
  std::string last_output;
  for (;;) {
    auto frame = next_event(*socket);
    ASSERT_TRUE(frame);
    if (frame->payload == R"({"type":"exited"})") break;
    json output = json::parse(frame->payload);
    ASSERT_EQ(output["type"], "output") << frame->payload;
    EXPECT_GT(output["next"].get<std::uint64_t>(), heard);
    heard = output["next"];
  }
  expect_closed_without_event(*socket);
  socket->send(TestWebSocket::close, "");
  EXPECT_TRUE(socket->at_end(EVENT));
}

TEST_F(Doorbell, RefusesAnythingButTheRightMessagesInOrder) {
  std::string id = service_->create_session();
  ASSERT_FALSE(id.empty());
  const std::string cap = service_->process().capability();
  struct Case {
    const char* what;
    TestWebSocket::Opcode first_kind;
    std::string first;
    std::string second;  // empty: not sent
  } cases[] = {
      {"wrong token", TestWebSocket::text,
       json({{"type", "auth"}, {"token", cap.substr(1) + "0"}}).dump(), ""},
      {"token as binary", TestWebSocket::binary, json({{"type", "auth"}, {"token", cap}}).dump(),
       ""},
      {"ping first", TestWebSocket::ping, "", ""},
      {"not JSON", TestWebSocket::text, "auth " + cap, ""},
      {"over-long", TestWebSocket::text, std::string(4'097, ' ') + auth(), ""},
      {"after as fraction", TestWebSocket::text, auth(), R"({"type":"subscribe","after":1.0})"},
      {"after as string", TestWebSocket::text, auth(), R"({"type":"subscribe","after":"0"})"},
      {"after negative", TestWebSocket::text, auth(), R"({"type":"subscribe","after":-1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto socket = ring(id);
    socket->send(c.first_kind, c.first);
    if (!c.second.empty()) socket->send_text(c.second);
    expect_closed_without_event(*socket);
  }
}

TEST_F(Doorbell, AuthTimesOutAfterFiveSeconds) {
  // Taken before the connection, so the service's time cannot start earlier.
  auto started = std::chrono::steady_clock::now();
  auto socket = ring(std::string(32, 'e'));
  expect_closed_without_event(*socket);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(Doorbell, EndsWithUnsupportedWhenNoKeeperOrCursorAhead) {
  // A socket file with no keeper behind it.
  const std::string gone(32, 'f');
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  (service_->state_dir() / (gone + ".sock")).string().copy(address.sun_path, 100);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  auto socket = ring(gone);
  socket->send_text(auth());
  socket->send_text(R"({"type":"subscribe","after":0})");
  auto event = socket->next(EVENT);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, R"({"reason":"session unavailable","type":"unsupported"})");
  expect_closed_without_event(*socket);

  std::string id = service_->create_session();
  ASSERT_FALSE(id.empty());
  auto ahead = ring(id);
  ahead->send_text(auth());
  ahead->send_text(R"({"type":"subscribe","after":99999999})");
  auto refused = ahead->next(EVENT);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload,
            R"({"reason":"this keeper predates push; polling","type":"unsupported"})");
  expect_closed_without_event(*ahead);
}

TEST_F(Doorbell, ClientTextEndsRelayingButPingsDoNot) {
  std::string id = service_->create_session();
  ASSERT_FALSE(id.empty());
  auto socket = relaying(id);
  socket->send(TestWebSocket::ping, "still here");
  bool heartbeat_after_ping = false;
  for (auto frame = socket->next(EVENT); frame; frame = socket->next(EVENT)) {
    if (frame->payload == R"({"type":"heartbeat"})") {
      heartbeat_after_ping = true;
      break;
    }
  }
  EXPECT_TRUE(heartbeat_after_ping);
  socket->send_text("{}");
  for (auto frame = socket->next(EVENT); frame; frame = socket->next(EVENT)) {
    if (frame->opcode == TestWebSocket::close) {
      EXPECT_FALSE(frame->has_code());
      return;
    }
  }
  ADD_FAILURE() << "no close frame";
}

// A client whose sending side has ended can answer no closing handshake: the service ends the
// connection at once, in every state, also after many earlier inputs have come and gone. The
// test command sends a few thousand earlier inputs; QEL_DOORBELL_EARLIER_INPUTS sets another
// count, and the doorbell soak under bench/ sends a hundred thousand.
TEST_F(Doorbell, ClosesAtOnceWhenTheClientsStreamEnds) {
  const int port = service_->process().port();
  const std::string host = service_->process().host();
  const std::string capability = service_->process().capability();
  EXPECT_LT(converse(port, cut_subscribe_exchange(host, capability)), AT_ONCE);

  // While relaying: the client's end alone ends the doorbell.
  std::string id = service_->create_session();
  ASSERT_FALSE(id.empty());
  auto socket = relaying(id);
  socket->end_sending();
  EXPECT_TRUE(socket->at_end(AT_ONCE));

  const char* configured = std::getenv("QEL_DOORBELL_EARLIER_INPUTS");
  std::size_t count = configured ? std::strtoull(configured, nullptr, 10) : 3'000;
  // Under the load of sixteen clients a close may wait for a busy scheduler, but none may wait
  // for the client.
  EXPECT_LT(converse_all(port, fuzz_like_inputs(host, capability, count), 16), AT_ONCE)
      << "slowest close after the client's end";
  EXPECT_LT(converse(port, cut_subscribe_exchange(host, capability)), AT_ONCE);
}

// Only the wait for the capability is bounded: a doorbell leaves that count once its client
// has proven it, so many more relay at once (spread over sessions: a keeper takes 32 clients).
TEST_F(Doorbell, RelaysManyMoreThanMayWaitToAuthenticate) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(service_->create_session());
  for (const auto& id : ids) ASSERT_FALSE(id.empty());
  std::vector<std::unique_ptr<TestWebSocket>> doorbells;
  for (std::size_t i = 0; i < UNPROVEN_SOCKET_LIMIT + 16; ++i) {
    SCOPED_TRACE(i);
    doorbells.push_back(relaying(ids[i % ids.size()]));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_F(Doorbell, BadIdIsRefusedBeforeTheUpgrade) {
  TestWebSocket socket(service_->process().port(), service_->process().host(),
                       "/api/sessions/" + std::string(31, 'a') + "/doorbell");
  EXPECT_EQ(socket.status(), 400);
  EXPECT_EQ(socket.refusal_body(), "");
}

}  // namespace
}  // namespace qel::desktop::sessions_test
