// The doorbell WebSocket of the real service over real keepers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "desktop/tests/support/doorbell_websocket.h"
#include "desktop/tests/support/sessions_service.h"
#include "desktop/unproven_sockets.h"

namespace qel::desktop::sessions_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What the HTTP fuzz target does with one input: connect, send everything, end the sending
// side, read until the server closes. Gives how long the server took to close after the end.
std::chrono::milliseconds converse(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection returns the largest duration, so it fails each upper limit the callers
  // check and cannot pass for a quick close.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::chrono::milliseconds::max();
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // The clock starts once the sending side has ended, so time spent sending is not counted against
  // the service.
  auto ended = std::chrono::steady_clock::now();
  auto deadline = ended + 10s;
  char sink[65536];
  for (;;) {
    // The time left is worked out anew each round, so a server that keeps sending cannot stretch
    // the wait much past ten seconds. If it never closes, the result is about 10,000 ms, above the
    // limits the callers check.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watch{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // stop.
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t got = ::recv(fd, sink, sizeof sink, 0);
    // Zero is an orderly end and a negative value an error such as a reset; both count as closed.
    if (got <= 0) break;
  }
  ::close(fd);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               ended);
}

// A masked client frame (zero mask) whose length field says `length`.
std::string client_frame(std::uint8_t opcode, const std::string& payload, std::size_t length) {
  // The high bit marks a final fragment, so a text frame, opcode 1, starts with 0x81.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  // The high bit says the frame is masked and the other seven hold the length. Values 126 and 127
  // announce a longer length field that is not written here, so the length has to be at most 125.
  frame += static_cast<char>(0x80 | length);
  // Masking is an exclusive or, so four zero bytes leave the payload readable as it stands.
  frame += std::string(4, '\0');
  return frame + payload;
}

// The request carries no capability: that is sent in the first frame after the upgrade, so an
// upgrade alone proves nothing about the client.
std::string doorbell_upgrade(const std::string& host, const std::string& id) {
  return "GET /api/sessions/" + id + "/doorbell HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The fuzz finding: auth with the capability, a cut subscribe, a second auth, then the end.
std::string cut_subscribe_exchange(const std::string& host, const std::string& capability) {
  // The cut payload has 15 bytes but its header claims 30, so the service takes 15 more from the
  // next frame: its 6 header bytes and the first 9 of its JSON. What remains of the second auth is
  // then read as if a new frame began in its middle.
  std::string auth = R"({"type":"auth","token":")" + capability + R"("})";
  return doorbell_upgrade(host, std::string(32, 'a')) + client_frame(1, auth, auth.size()) +
         client_frame(1, R"({"type":"subscr)", 30) + client_frame(1, auth, auth.size());
}

// Inputs of the kind the HTTP fuzz target makes: requests and doorbell exchanges, cut, spliced
// and with bytes changed.
std::vector<std::string> fuzz_like_inputs(const std::string& host, const std::string& capability,
                                          std::size_t count) {
  std::string auth = R"({"type":"auth","token":")" + capability + R"("})";
  std::string subscribe = R"({"type":"subscribe","after":0})";
  // The frames with opcode 9 and 8 are a ping and a close, so control frames are also mixed into
  // the exchanges.
  std::vector<std::string> templates = {
      cut_subscribe_exchange(host, capability),
      doorbell_upgrade(host, std::string(32, 'b')) + client_frame(1, auth, auth.size()) +
          client_frame(1, subscribe, subscribe.size()),
      doorbell_upgrade(host, std::string(32, 'c')) + client_frame(1, auth, auth.size()) +
          client_frame(9, "", 0) + client_frame(1, subscribe, subscribe.size()) +
          client_frame(8, "", 0),
      "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
      "GET /api/sessions HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + capability +
          "\r\n\r\n",
      "POST /api/ui-state HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + capability +
          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{}   "
          "\r\n0\r\n\r\n",
  };
  // The fixed seed makes the same choices on each run, so the same host, capability and count give
  // the same inputs again.
  std::mt19937 random(30);
  std::vector<std::string> inputs;
  inputs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string input = templates[random() % templates.size()];
    // Between zero and three changes are made, so about a quarter of the inputs go out as whole
    // templates and keep the ordinary paths in the mix.
    for (int changes = static_cast<int>(random() % 4); changes > 0; --changes) {
      std::size_t at = random() % input.size();
      switch (random() % 4) {
        case 0:
          input[at] = static_cast<char>(random());
          break;
        case 1:
          // Removes up to 15 bytes and stops at the end of the string, so this can empty a short
          // input.
          input.erase(at, random() % 16);
          break;
        case 2:
          // Splices in the first 0 to 63 bytes of a template, which can put the start of one
          // request inside another.
          input.insert(at, templates[random() % templates.size()].substr(0, random() % 64));
          break;
        default:
          input.resize(std::max<std::size_t>(at, 1));
          break;
      }
      // The next change takes a position modulo the size, so an empty input would divide by zero.
      if (input.empty()) input = templates[0];
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

class Doorbell : public ::testing::Test {
 protected:
  // Set before SetUp starts a service, because a process takes its environment when it starts. The
  // short heartbeat lets the tests see several within their five-second waits.
  static void SetUpTestSuite() {
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("QEL_TERMINAL_HEARTBEAT_MS", "300", 1);
  }
  void SetUp() override {
    service_ = std::make_unique<SessionService>();
    ASSERT_TRUE(service_->ready());
  }

  // Returns a socket that is upgraded but has proven nothing yet: the status is already 101 before
  // auth is sent, so callers choose what the first message is.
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
    // The first event shows that auth and subscribe were both accepted, so a caller can act on a
    // doorbell that is certainly relaying. That event is used up here.
    EXPECT_TRUE(next_event(*socket));
    return socket;
  }
  Reply op(const std::string& id, const json& operation) {
    return service_->post("/api/sessions/" + id, operation.dump());
  }

  // The next event that is not a heartbeat.
  std::optional<TestWebSocket::Frame> next_event(TestWebSocket& socket) {
    for (;;) {
      // The ten seconds apply to each frame, not to the whole wait. Only heartbeats are skipped; a
      // close frame or a missing frame goes back to the caller.
      auto frame = socket.next(10s);
      if (!frame || frame->payload != R"({"type":"heartbeat"})") return frame;
    }
  }

  // The socket ends with a close frame without a status code, and no event before it.
  void expect_closed_without_event(TestWebSocket& socket) {
    // Pongs are passed over because a case may have sent a ping, and the answer to it is not an
    // event.
    auto frame = socket.next(10s);
    while (frame && frame->opcode == TestWebSocket::pong) frame = socket.next(10s);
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
  // The JSON library writes object keys in alphabetical order, so comparing text also proves that
  // the event has exactly these three fields. The value of next is taken from the event itself, as
  // it depends on the shell.
  EXPECT_EQ(first->payload,
            json({{"epoch", 0}, {"next", event["next"]}, {"type", "output"}}).dump());
  json frames = json::parse(op(id, {{"type", "read_frames"}, {"after", 0}}).body);
  // At least, not equal: the shell may have written more between the ring and this read.
  EXPECT_GE(frames["frames"].back()["next"].get<std::uint64_t>(),
            event["next"].get<std::uint64_t>());

  // Quiet: heartbeats arrive.
  std::uint64_t heard = event["next"];
  // Output that arrives meanwhile is ignored and does not move heard, which is harmless since
  // later events must still lie beyond the older position.
  for (int seen = 0; seen < 2;) {
    auto frame = socket->next(5s);
    ASSERT_TRUE(frame);
    if (frame->payload == R"({"type":"heartbeat"})") ++seen;
  }

  // Input has to quote the generation that acquire hands out, so the lease comes first.
  json lease = json::parse(op(id, {{"type", "acquire"}, {"takeover", false}}).body);
  json data = json::array();
  // Each character goes in as a number, so "e" is sent as 101.
  for (char c : std::string("exit\n")) data.push_back(c);
  op(id, {{"type", "input"}, {"generation", lease["generation"]}, {"sequence", 1}, {"data", data}});
  std::string last_output;
  for (;;) {
    auto frame = next_event(*socket);
    ASSERT_TRUE(frame);
    if (frame->payload == R"({"type":"exited"})") break;
    json output = json::parse(frame->payload);
    ASSERT_EQ(output["type"], "output") << frame->payload;
    // Strictly greater: an output event that repeats a position already announced would wake the
    // client for nothing new.
    EXPECT_GT(output["next"].get<std::uint64_t>(), heard);
    heard = output["next"];
  }
  expect_closed_without_event(*socket);
  // Answering the service's close frame completes the handshake, after which the service is
  // expected to end the connection.
  socket->send(TestWebSocket::close, "");
  EXPECT_TRUE(socket->at_end(5s));
}

TEST_F(Doorbell, RefusesAnythingButTheRightMessagesInOrder) {
  std::string id = service_->create_session();
  ASSERT_FALSE(id.empty());
  const std::string cap = service_->process().capability();
  // Each case is wrong in one respect. The wrong token keeps its length, so length alone cannot
  // give it away. The over-long message is a valid auth behind 4,097 spaces, which JSON allows, so
  // only its size can be the reason. The last three send a correct auth, which leaves the form of
  // after as the fault; even 1.0, equal to a whole number, is refused.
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
  // No session has this id, yet the upgrade succeeds: an unproven client is not told whether a
  // session exists.
  auto socket = ring(std::string(32, 'e'));
  auto started = std::chrono::steady_clock::now();
  expect_closed_without_event(*socket);
  // The clock starts after the upgrade, so the lower limit is a second short of the full wait. The
  // upper limit is the ten seconds in expect_closed_without_event.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(Doorbell, EndsWithUnsupportedWhenNoKeeperOrCursorAhead) {
  // A socket file with no keeper behind it.
  const std::string gone(32, 'f');
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed first, so the path copied in below, at most 100 characters, stays terminated.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  (service_->state_dir() / (gone + ".sock")).string().copy(address.sun_path, 100);
  // bind creates the socket file and closing the descriptor does not remove it. Nothing ever
  // listened on it, so a connection to it is refused.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  auto socket = ring(gone);
  socket->send_text(auth());
  socket->send_text(R"({"type":"subscribe","after":0})");
  auto event = socket->next(5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, R"({"reason":"session unavailable","type":"unsupported"})");
  expect_closed_without_event(*socket);

  std::string id = service_->create_session();
  ASSERT_FALSE(id.empty());
  auto ahead = ring(id);
  ahead->send_text(auth());
  // A position far beyond anything a new session has written, so the subscription cannot be served
  // even though the keeper is running.
  ahead->send_text(R"({"type":"subscribe","after":99999999})");
  auto refused = ahead->next(5s);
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
  // Waits for a heartbeat and not merely for the pong, since the heartbeat shows that relaying
  // itself went on.
  for (auto frame = socket->next(5s); frame; frame = socket->next(5s)) {
    if (frame->payload == R"({"type":"heartbeat"})") {
      heartbeat_after_ping = true;
      break;
    }
  }
  EXPECT_TRUE(heartbeat_after_ping);
  socket->send_text("{}");
  // Events already on their way may still arrive, so frames are skipped until the close. Running
  // out of frames leads to the failure below.
  for (auto frame = socket->next(5s); frame; frame = socket->next(5s)) {
    if (frame->opcode == TestWebSocket::close) {
      EXPECT_FALSE(frame->has_code());
      return;
    }
  }
  ADD_FAILURE() << "no close frame";
}

// A client whose sending side has ended can answer no closing handshake: the service ends the
// connection at once, in every state, also after many earlier inputs have come and gone.
TEST_F(Doorbell, ClosesAtOnceWhenTheClientsStreamEnds) {
  const int port = service_->process().port();
  const std::string host = service_->process().host();
  const std::string capability = service_->process().capability();
  // An unproven doorbell is dropped after about five seconds, so a limit of one second tells an
  // immediate close from one that waited for that timeout.
  EXPECT_LT(converse(port, cut_subscribe_exchange(host, capability)), 1s);

  // While relaying: the client's end alone ends the doorbell.
  std::string id = service_->create_session();
  ASSERT_FALSE(id.empty());
  auto socket = relaying(id);
  // Ends the stream without a close frame, so the service has only the end of input to go by.
  socket->end_sending();
  auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(socket->at_end(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 1s);

  const char* configured = std::getenv("QEL_DOORBELL_EARLIER_INPUTS");
  // The environment variable sets how many inputs are played, so a run can be made shorter or
  // longer than the default 100,000.
  std::size_t count = configured ? std::strtoull(configured, nullptr, 10) : 100'000;
  auto inputs = fuzz_like_inputs(host, capability, count);
  std::atomic<std::size_t> next{0};
  std::atomic<long> slowest{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      // The shared counter gives each input to exactly one thread. The inputs are complete before
      // the threads start and are only read, so they need no lock.
      for (std::size_t at = next++; at < inputs.size(); at = next++) {
        long took = static_cast<long>(converse(port, inputs[at]).count());
        // Keeps the maximum without a lock. With 40 stored and 70 taken, 70 is stored; if another
        // thread stored 90 in between, the exchange fails, seen becomes 90 and the loop ends.
        for (long seen = slowest; took > seen && !slowest.compare_exchange_weak(seen, took);) {
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  // Under the load of sixteen clients a close may wait for a busy scheduler, but none may wait
  // for the client.
  EXPECT_LT(slowest.load(), 5000) << "slowest close after the client's end, in ms";
  // The same exchange as at the start, so a slowdown left behind by the earlier inputs would show.
  EXPECT_LT(converse(port, cut_subscribe_exchange(host, capability)), 1s);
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
    // relaying returns only after an event has come, so each doorbell has proven itself before the
    // next one opens. The vector keeps them all open, which makes the total pass the limit while
    // few are unproven at a time.
    doorbells.push_back(relaying(ids[i % ids.size()]));
    // The helpers record failures without stopping the test, so without this each further doorbell
    // could wait out its full timeout.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_F(Doorbell, BadIdIsRefusedBeforeTheUpgrade) {
  // One character short of the usual 32. The socket is built directly because ring expects status
  // 101.
  TestWebSocket socket(service_->process().port(), service_->process().host(),
                       "/api/sessions/" + std::string(31, 'a') + "/doorbell");
  EXPECT_EQ(socket.status(), 400);
  EXPECT_EQ(socket.refusal_body(), "");
}

}  // namespace
}  // namespace qel::desktop::sessions_test
