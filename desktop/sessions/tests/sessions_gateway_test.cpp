// Session ids, the bare liveness check, the live-session list and the keeper round trip.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "desktop/sessions/keeper_gateway.h"
#include "desktop/sessions/labels.h"
#include "desktop/sessions/session_routes.h"
#include "desktop/tests/support/descriptors_taken.h"
#include "desktop/tests/support/service_process.h"
#include "desktop/sessions/tests/support/sessions_service.h"

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string HEX32 = "0123456789abcdefABCDEF0123456789";

// A Unix listener at `<dir>/<id>.sock` that accepts (through its backlog) and never answers.
int listen_at(const fs::path& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (::listen(fd, backlog) != 0) return -1;
  return fd;
}

TEST(SessionIds, ThreeRules) {
  const fs::path dir = "/state";
  EXPECT_EQ(session_path(dir, HEX32).value(), dir / (HEX32 + ".sock"));
  for (std::string bad : {HEX32.substr(1), HEX32 + "0", "g" + HEX32.substr(1), std::string()}) {
    auto refused = session_path(dir, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.message(), "invalid session");
  }
  struct Case {
    std::string id;
    bool loose;
  } cases[] = {{"", false},          {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
               {"abc-123", true},    {"abc_123", false},           {"a.b", false},
               {"a/b", false},       {HEX32, true}};
  for (const auto& c : cases) EXPECT_EQ(valid_session_id(c.id), c.loose) << c.id;
}

TEST(KeeperAlive, NeedsAListenerAndAStrictId) {
  testing::PrivateDir dir;
  EXPECT_FALSE(keeper_alive(dir.path(), "abc"));  // no socket file
  int listener = listen_at(dir.path() / "abc.sock", 4);
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(keeper_alive(dir.path(), "abc"));
  int hyphen = listen_at(dir.path() / "a-b.sock", 4);
  EXPECT_FALSE(keeper_alive(dir.path(), "a-b"));  // valid_session_id would take it
  ::close(listener);
  ::close(hyphen);
  EXPECT_FALSE(keeper_alive(dir.path(), "abc"));  // the file stays, nobody listens
}

TEST(Rpc, RefusesBeforeConnecting) {
  testing::PrivateDir dir;
  int listener = listen_at(dir.path() / (HEX32 + ".sock"), 4);
  ASSERT_GE(listener, 0);
  auto too_long = rpc(dir.path(), HEX32, protocol::op::Input{1, 1, protocol::Bytes(16'385, 'x')});
  EXPECT_EQ(too_long.message(), "input limit exceeded");
  auto no_size = rpc(dir.path(), HEX32, protocol::op::Resize{1, 0, 24});
  EXPECT_EQ(no_size.message(), "invalid dimensions");
  EXPECT_EQ(rpc(dir.path(), "abc", protocol::op::Status{}).message(), "invalid session");
  // Nothing reached the listener.
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  ::close(listener);
}

TEST(Rpc, GivesUpOnASilentKeeperAndOnAFullBacklog) {
  testing::PrivateDir dir;
  int listener = listen_at(dir.path() / (HEX32 + ".sock"), 0);
  ASSERT_GE(listener, 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(rpc(dir.path(), HEX32, protocol::op::Status{}));  // accepted, never answered
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);

  // Fill the backlog: later connects wait for room, but only so long.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (dir.path() / (HEX32 + ".sock")).string().copy(address.sun_path, 100);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    held.push_back(fd);
  }
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(rpc(dir.path(), HEX32, protocol::op::Status{}));
  EXPECT_FALSE(keeper_alive(dir.path(), HEX32));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  for (int fd : held) ::close(fd);
  ::close(listener);
}

// The hidden keeper command of the session host, started directly.
class RealKeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string host = std::string(QEL_BIN_DIR) + "/qel-terminal";
      ::execl(host.c_str(), host.c_str(), "--state-dir", dir_.path().c_str(), "keeper",
              id_.c_str(), "--", "/bin/cat", nullptr);
      ::_exit(127);
    }
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !keeper_alive(dir_.path(), id_) && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(keeper_alive(dir_.path(), id_));
    ::waitpid(pid, nullptr, WNOHANG);
  }
  void TearDown() override { sessions_test::stop_keepers(dir_.path()); }

  testing::PrivateDir dir_;
  std::string id_ = "4d2a0c0e9b1f4e7c8a3b2d1e0f9a8b7c";
};

TEST_F(RealKeeper, RoundTripAndErrorAnswers) {
  auto status = rpc(dir_.path(), id_, protocol::op::Status{});
  ASSERT_TRUE(status) << status.message();
  auto* answer = std::get_if<protocol::response::Status>(&*status);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->session, id_);
  EXPECT_TRUE(answer->pid.has_value());
  // A keeper's refusal is a successful round trip.
  auto refused = rpc(dir_.path(), id_, protocol::op::ReadFrame{1'000'000});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::holds_alternative<protocol::response::Error>(*refused));
}

TEST_F(RealKeeper, LiveSessionsAsksTheSessionHostForEachPid) {
  testing::write_script(dir_.path() / "host-pid", "#!/bin/sh\necho '{\"pid\": 4242}'\n");
  testing::write_script(dir_.path() / "host-null", "#!/bin/sh\necho '{\"pid\": null}'\n");
  int stray = listen_at(dir_.path() / "zz-z.sock", 4);  // no keeper_alive id
  auto live = live_sessions(dir_.path(), dir_.path() / "host-pid").value();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id, id_);
  EXPECT_EQ(live[0].pid, 4242u);
  EXPECT_TRUE(live_sessions(dir_.path(), dir_.path() / "host-null").value().empty());
  EXPECT_TRUE(live_sessions(dir_.path() / "missing", dir_.path() / "host-pid").value().empty());
  ::close(stray);
}

// With no descriptor to spare, the lists cannot see the sessions that live: they fail rather than
// answer fewer, whether the state directory, a label or the keeper's socket could not be opened.
// A state directory that does not exist holds no session.
TEST_F(RealKeeper, ListsFailRatherThanLeaveOutSessionsForWantOfDescriptors) {
  testing::write_script(dir_.path() / "host-pid", "#!/bin/sh\necho '{\"pid\": 4242}'\n");
  App app;
  app.state_dir = dir_.path();
  app.lasting_dir = app.state_dir;
  const HttpResponse whole = sessions(app, HttpRequest{});
  ASSERT_EQ(whole.status, 200) << whole.body;
  ASSERT_NE(whole.body.find(id_), std::string::npos) << whole.body;
  ASSERT_EQ(live_sessions(dir_.path(), dir_.path() / "host-pid").value().size(), 1u);

  struct Case {
    const char* name;
    bool labelled;
    std::size_t left;
    // The route reads its folder and closes it before it asks the keepers, so the one descriptor
    // left may serve both (unless a thread of the process takes it first): its list is then
    // whole, and otherwise a failure.
    bool may_be_whole;
  } cases[] = {{"no descriptor for the state directory", false, 0, false},
               {"one for the folder, then the keeper's socket", false, 1, true},
               {"none for the label's file", true, 1, false}};
  for (const Case& c : cases) {
    if (c.labelled) {
      const session_summary::Label label{"local", id_, "named"};
      ASSERT_TRUE(label.save(dir_.path()));
    }
    HttpResponse listed;
    bool live_failed = false;
    {
      testing::DescriptorsTaken taken(c.left);
      listed = sessions(app, HttpRequest{});
      if (!c.labelled) live_failed = !live_sessions(dir_.path(), dir_.path() / "host-pid");
    }
    if (c.may_be_whole && listed.status == 200) {
      EXPECT_NE(listed.body.find(id_), std::string::npos) << c.name << ": " << listed.body;
    } else {
      EXPECT_EQ(listed.status, 400) << c.name << ": " << listed.body;
      EXPECT_EQ(listed.body, failed().body) << c.name;
    }
    if (!c.labelled) {
      EXPECT_TRUE(live_failed) << c.name;
    }
  }
  const HttpResponse named = sessions(app, HttpRequest{});
  EXPECT_NE(named.body.find(R"("name":"named")"), std::string::npos) << named.body;

  app.state_dir = dir_.path() / "missing";
  app.lasting_dir = app.state_dir;
  const HttpResponse none = sessions(app, HttpRequest{});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"can_create":true,"sessions":[]})");
}

}  // namespace
}  // namespace qel::desktop
