// The session routes of the real service over real keepers.
#include "desktop/sessions/tests/support/sessions_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/text/file_drop_base64.h"
#include "desktop/sessions/keeper_gateway.h"
#include "protocol/frame.h"

namespace qel::desktop::sessions_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string GENERIC =
    "Operation failed; no automatic retry. Check the session before sending input again.";

class SessionRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("SHELL", "/bin/sh", 1); }
  void SetUp() override {
    service_ = std::make_unique<SessionService>();
    ASSERT_TRUE(service_->ready());
  }

  Reply op(const std::string& id, const json& operation) {
    return service_->post("/api/sessions/" + id, operation.dump());
  }

  // Reads from `after` until `marker` shows up; returns all output and moves `after` on.
  std::string read_until(const std::string& id, std::uint64_t& after, const std::string& marker) {
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      Reply reply = op(id, {{"type", "read_frames"}, {"after", after}, {"wait_ms", 2000}});
      EXPECT_EQ(reply.status, 200) << reply.body;
      json value = body_of(reply);
      if (value["type"] != "frames") break;
      seen += output_of(value);
      after = value["frames"].back()["next"];
    }
    return seen;
  }

  std::uint64_t acquire(const std::string& id) {
    json lease = body_of(op(id, {{"type", "acquire"}, {"takeover", false}}));
    EXPECT_EQ(lease["type"], "lease") << lease;
    return lease.value("generation", 0ull);
  }

  std::unique_ptr<SessionService> service_;
};

TEST_F(SessionRoutes, CreateTypeReadLongPollAndStop) {
  std::string id = service_->create_session();
  ASSERT_EQ(id.size(), 32u);
  std::uint64_t generation = acquire(id);

  Reply typed = op(id, {{"type", "input"},
                        {"generation", generation},
                        {"sequence", 1},
                        {"data", bytes_of("echo one-$((40+2))\n")}});
  EXPECT_EQ(body_of(typed), json({{"type", "ack"}, {"duplicate", false}}));
  std::uint64_t after = 0;
  EXPECT_NE(read_until(id, after, "one-42"), "");

  // Up to date: one empty frame at once without wait_ms.
  json idle = body_of(op(id, {{"type", "read_frames"}, {"after", after}}));
  ASSERT_EQ(idle["frames"].size(), 1u);
  EXPECT_EQ(idle["frames"][0]["data_b64"], "");
  EXPECT_EQ(idle["frames"][0]["next"], after);

  // A waiting read answers with output typed while it waits.
  auto waiting = std::async(std::launch::async, [&] {
    return op(id, {{"type", "read_frames"}, {"after", after}, {"wait_ms", 20000}});
  });
  std::this_thread::sleep_for(300ms);
  op(id, {{"type", "input"},
          {"generation", generation},
          {"sequence", 2},
          {"data", bytes_of("echo two-$((40+3))\n")}});
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  json woken = body_of(waiting.get());
  EXPECT_NE(output_of(woken).find("two"), std::string::npos) << woken;

  Reply stopped = op(id, {{"type", "stop"}});
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(body_of(stopped), json({{"session", id}, {"stopped", true}}));
  EXPECT_FALSE(std::filesystem::exists(service_->state_dir() / (id + ".sock")));
  EXPECT_EQ(body_of(service_->get("/api/sessions"))["sessions"], json::array());
}

TEST_F(SessionRoutes, RefusalsKeepTheirStatusesAndTexts) {
  std::string id = service_->create_session();
  ASSERT_FALSE(id.empty());
  const std::string bad_id(31, 'a');
  struct Case {
    std::string id;
    std::string body;
    std::string headers;
    int status;
    std::string text;  // empty: any
  } cases[] = {
      {id, R"({"type":"subscribe","after":0})", "", 400,
       "Subscribe streams; use the session's doorbell"},
      {bad_id, R"({"type":"status"})", "", 400, GENERIC},
      {bad_id, R"({"type":"read_frames","after":0})", "", 400, GENERIC},
      {id, R"({"type":"status","extra":1})", "", 422, ""},
      {id, R"({"type":"read_frames","after":-1})", "", 422, ""},
      {id, R"({"type":"status","type":"status"})", "", 422, ""},
      {id, R"({"type":"status")", "", 400, ""},
      {id, R"({"type":"status"})", "Content-Type: text/plain\r\n", 415, ""},
      // validate refuses before any connection: the generic failure
      {id,
       json({{"type", "input"},
             {"generation", 1},
             {"sequence", 1},
             {"data", bytes_of(std::string(16'385, '\0'))}})
           .dump(),
       "", 400, GENERIC},
  };
  for (const auto& c : cases) {
    Reply reply =
        service_->post("/api/sessions/" + c.id, c.body,
                       c.headers.empty() ? "Content-Type: application/json\r\n" : c.headers);
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body, c.text) << c.body;
    }
  }
  // Keeper refusals come back as 200 with the keeper's error.
  json stale = body_of(
      op(id, {{"type", "input"}, {"generation", 7}, {"sequence", 1}, {"data", bytes_of("x")}}));
  EXPECT_EQ(stale, json({{"type", "error"}, {"message", "stale controller generation"}}));
  json ahead = body_of(op(id, {{"type", "read_frames"}, {"after", 1'000'000}, {"wait_ms", 5000}}));
  EXPECT_EQ(ahead, json({{"type", "error"}, {"message", "cursor is ahead of session output"}}));
}

TEST_F(SessionRoutes, ListShowsUsageAndLabelsOfLiveKeepersOnly) {
  std::string id = service_->create_session();
  ASSERT_FALSE(id.empty());
  Reply saved = service_->post(
      "/api/session-labels", json({{"device", "local"}, {"id", id}, {"name", "  build  "}}).dump());
  EXPECT_EQ(saved.body, R"({"saved":true})");
  // A stale socket file and a socket named otherwise are never listed.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string stale_path = (service_->state_dir() / (std::string(32, 'b') + ".sock")).string();
  stale_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  std::filesystem::create_symlink(service_->state_dir() / (id + ".sock"),
                                  service_->state_dir() / "other.sock");

  json list = body_of(service_->get("/api/sessions"));
  EXPECT_EQ(list["can_create"], true);
  ASSERT_EQ(list["sessions"].size(), 1u) << list;
  const json& entry = list["sessions"][0];
  EXPECT_EQ(entry["session"], id);
  EXPECT_EQ(entry["type"], "status");
  EXPECT_EQ(entry["name"], "build");
  EXPECT_EQ(entry["usage"], json({{"state", "unknown"}}));  // no monitor: no snapshot

  EXPECT_EQ(body_of(service_->get("/api/session-labels")), json({{"local/" + id, "build"}}));
  Reply blank = service_->post("/api/session-labels",
                               json({{"device", "local"}, {"id", id}, {"name", "   "}}).dump());
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, GENERIC);
  EXPECT_EQ(service_->post("/api/session-labels", R"({"device":"local","id":"x"})").status, 422);
}

TEST(SharedView, RefusesCreateAndStopBeforeTheKeeper) {
  SessionService service({"--attach-only"});
  ASSERT_TRUE(service.ready());
  EXPECT_EQ(nlohmann::json::parse(service.get("/api/sessions").body)["can_create"], false);
  Reply created = service.post("/api/sessions", "");
  EXPECT_EQ(created.status, 403);
  EXPECT_EQ(created.body, "Shared view cannot create sessions");
  Reply stopped = service.post("/api/sessions/" + std::string(32, 'c'), R"({"type":"stop"})");
  EXPECT_EQ(stopped.status, 403);
  EXPECT_EQ(stopped.body, "Shared view cannot stop sessions");
}

// A keeper stand-in that answers status with a pid that never ends (this test's own) and
// acknowledges the stop without going away: the stop cannot be confirmed. It answers every
// connection, not just the stop sequence's two: the service's background refresh also probes
// each socket (a bare connect and a `status`), and on a loaded machine its first pass can come
// after the stand-in appeared.
TEST(Stop, UnconfirmedExitIs409) {
  SessionService service;
  ASSERT_TRUE(service.ready());
  const std::string id(32, 'd');
  auto path = service.state_dir() / (id + ".sock");
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::thread keeper([&] {
    while (true) {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;  // the listener was shut down
      auto request = protocol::read_message<protocol::Request>(connection, {});
      protocol::Response answer = protocol::response::Ack{false};
      if (request && std::holds_alternative<protocol::op::Status>(request->operation)) {
        answer = protocol::response::Status{1, id, static_cast<std::uint32_t>(::getpid()), false};
      }
      (void)protocol::write_message(connection, answer, {});
      ::close(connection);
    }
  });
  Reply reply = service.post("/api/sessions/" + id, R"({"type":"stop"})");
  ::shutdown(listener, SHUT_RDWR);
  keeper.join();
  ::close(listener);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, "Stop requested but process exit not confirmed");
}

// A machine so busy that it runs the service again only after a keeper's time-out, between the
// service's request and its read of the answer (held here with SIGSTOP while a stand-in keeper
// answers at once): the answer that came in time is taken and the read answers 200, where it
// was the generic failure.
TEST(BusyMachine, AReadTakesTheAnswerThatCameWhileTheServiceWasHeld) {
  SessionService service;
  ASSERT_TRUE(service.ready());
  const std::string id = "5e55ed0000000000000000000000beef";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  (service.state_dir() / (id + ".sock"))
      .string()
      .copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto reply = std::async(std::launch::async, [&] {
    return service.post("/api/sessions/" + id, R"({"type":"read_frames","after":0})");
  });
  const int keeper = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(keeper, 0);
  auto request =
      protocol::read_message<protocol::Request>(keeper, std::chrono::steady_clock::now() + 60s);
  // The service set its deadline before it sent the request: it has passed 3 s from now.
  const auto service_deadline_passed = std::chrono::steady_clock::now() + 3s + 100ms;
  ASSERT_TRUE(request) << request.message();
  ASSERT_TRUE(std::holds_alternative<protocol::op::ReadFrame>(request->operation));

  service.process().signal(SIGSTOP);
  const protocol::Response frame = protocol::response::Frame{
      0, 2, false, {'h', 'i'}, true, 80, 24, 0, "0123456789abcdef0123456789abcdef"};
  EXPECT_TRUE(protocol::write_message(keeper, frame));
  ::close(keeper);
  // The service is held until its deadline for the keeper's answer (its time-out of 3 s) has
  // passed: the event awaited is that moment itself.
  std::this_thread::sleep_until(service_deadline_passed);
  service.process().signal(SIGCONT);

  Reply read = reply.get();
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(output_of(body_of(read)), "hi");
  ::close(listener);
}

}  // namespace
}  // namespace qel::desktop::sessions_test
