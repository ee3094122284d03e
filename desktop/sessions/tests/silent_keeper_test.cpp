// A keeper that does not answer (stopped, wedged: it takes connections and says nothing) beside a
// live session: the lists in flight share its one time-out, labels and tabs never wait behind
// them, and a stop ends every waiting list at once, at the default descriptor limit and at the
// low ones.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "desktop/sessions/tests/support/sessions_service.h"
#include "desktop/tests/support/process_ending.h"
#include "desktop/tests/support/process_status.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop {
namespace {

using desktop::testing::Connection;
using desktop::testing::poll_until;
using desktop::testing::Reply;
using desktop::testing::request_text;
using sessions_test::SessionService;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// A keeper's socket whose listener takes every connection and never answers; it counts the
// connections it took and tells whether the first of them is still open.
class SilentKeeper {
 public:
  explicit SilentKeeper(const std::filesystem::path& state_dir,
                        const std::string& id = "5ea1ed0000000000000000000000cafe")
      : path_(state_dir / (id + ".sock")) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4096) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    thread_ = std::thread([this] { take(); });
  }
  ~SilentKeeper() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    for (int fd : taken_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    std::filesystem::remove(path_);
  }
  SilentKeeper(const SilentKeeper&) = delete;
  SilentKeeper& operator=(const SilentKeeper&) = delete;

  bool listening() const { return listener_ >= 0; }
  int connections() const { return count_; }
  // The first connection taken was closed by the service: its ask gave up.
  bool first_given_up() const { return first_closed_; }

 private:
  void take() {
    while (running_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 10) > 0) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          taken_.push_back(fd);
          ++count_;
        }
      }
      if (!taken_.empty() && !first_closed_) {
        char byte;
        // Whatever the request, it stays unread but for this peek; the end of stream tells.
        pollfd first{taken_.front(), POLLRDHUP, 0};
        if (::poll(&first, 1, 0) > 0 && (first.revents & (POLLRDHUP | POLLHUP))) {
          first_closed_ = ::recv(taken_.front(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
        }
      }
    }
  }

  std::filesystem::path path_;
  int listener_ = -1;
  std::thread thread_;
  std::vector<int> taken_;
  std::atomic<bool> running_{true}, first_closed_{false};
  std::atomic<int> count_{0};
};

// `count` requests sent at once, each on its own connection.
std::vector<std::unique_ptr<Connection>> send_at_once(SessionService& service,
                                                      const std::string& target, int count,
                                                      const std::string& extra_headers = "") {
  std::vector<std::unique_ptr<Connection>> connections;
  const std::string request = request_text(service.process(), "GET", target, extra_headers);
  for (int i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<Connection>(service.process().port()));
    EXPECT_TRUE(connections.back()->send(request));
  }
  return connections;
}

// The service with a live session and, beside it, a keeper that does not answer.
struct WithASilentKeeper {
  std::unique_ptr<SessionService> service;
  std::string live;
  std::unique_ptr<SilentKeeper> silent;

  explicit WithASilentKeeper(std::vector<std::string> launcher = {}) {
    service = std::make_unique<SessionService>(std::vector<std::string>{}, nullptr, launcher);
    if (!service->ready()) return;
    live = service->create_session();
    silent = std::make_unique<SilentKeeper>(service->state_dir());
  }
  bool ready() const { return service->ready() && !live.empty() && silent->listening(); }
  ~WithASilentKeeper() {
    if (service) sessions_test::stop_keepers(service->state_dir());
  }
};

// 60 lists at once: the keeper that does not answer is asked once for them all (or a few times,
// when they come in over its time-out), where each list used to ask it in turn, and every list
// names the live session.
TEST(SilentKeeper, ListsAtOnceShareItsOneTimeOut) {
  constexpr int LISTS = 60;
  WithASilentKeeper setup;
  ASSERT_TRUE(setup.ready());
  const auto sent = steady_clock::now();
  auto lists = send_at_once(*setup.service, "/api/sessions", LISTS);
  int named = 0;
  for (auto& connection : lists) {
    Reply reply = connection->read_reply(60s);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    if (!body.is_object() || !body["sessions"].is_array()) continue;
    for (const auto& entry : body["sessions"]) named += entry.value("session", "") == setup.live;
  }
  const double seconds = std::chrono::duration<double>(steady_clock::now() - sent).count();
  RecordProperty("seconds", std::to_string(seconds));
  EXPECT_EQ(named, LISTS);
  EXPECT_LE(setup.silent->connections(), 5)
      << "the silent keeper was asked " << setup.silent->connections() << " times by " << LISTS
      << " lists, all answered in " << seconds << " s";
}

// Whether a reply is a list that names the session `id`.
bool names(const Reply& reply, const std::string& id) {
  if (reply.status != 200) return false;
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (!body.is_object() || !body["sessions"].is_array()) return false;
  for (const auto& entry : body["sessions"]) {
    if (entry.value("session", "") == id) return true;
  }
  return false;
}

// At a low descriptor limit, more lists at once than the service takes connections for, behind a
// keeper that answered before and then stopped answering: a new connection is still taken and
// answered before the first ask of that keeper is given up (it waited in the listener's queue
// behind the lists, for the keeper's time-out once for every wave of them), and every list names
// the live session.
TEST(SilentKeeper, ANewConnectionIsTakenWhileListsWaitOnAKeeperThatStoppedAnswering) {
  constexpr int LISTS = 150;
  SessionService service({}, nullptr, {"prlimit", "--nofile=128"});
  ASSERT_TRUE(service.ready()) << service.process().err();
  const std::string live = service.create_session();
  const std::string stopping = service.create_session();
  ASSERT_FALSE(live.empty());
  ASSERT_FALSE(stopping.empty());
  ASSERT_TRUE(poll_until(
      [&] {
        const Reply list = service.get("/api/sessions");
        return names(list, live) && names(list, stopping);
      },
      60s, 20ms));
  // Its keeper stops, and in its place a socket that takes connections and never answers.
  const pid_t keeper = desktop::testing::keeper_pid(service.state_dir(), stopping);
  ASSERT_GT(keeper, 0);
  ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
  const auto socket = service.state_dir() / (stopping + ".sock");
  std::filesystem::rename(socket, service.state_dir() / (stopping + ".stopped"));
  SilentKeeper silent(service.state_dir(), stopping);
  ASSERT_TRUE(silent.listening());

  auto lists = send_at_once(service, "/api/sessions", LISTS, "Connection: close\r\n");
  ASSERT_TRUE(poll_until([&] { return silent.connections() > 0; }, 60s, 5ms));
  const auto asked = steady_clock::now();
  const Reply labels = service.get("/api/session-labels");
  EXPECT_EQ(labels.status, 200) << labels.body;
  RecordProperty(
      "seconds",
      std::to_string(std::chrono::duration<double>(steady_clock::now() - asked).count()));
  EXPECT_FALSE(silent.first_given_up())
      << "a new connection was answered only once the keeper's time-out had passed";
  int named = 0;
  for (auto& connection : lists) named += names(connection->read_reply(60s), live);
  EXPECT_EQ(named, LISTS);
  sessions_test::stop_keepers(service.state_dir());
}

// The service at a low descriptor limit, where it has the fewest turns, and how many lists wait
// at once: as many as its connections leave room for beside the owner's others, and for the stop
// as many as it takes in (those it cannot take wait in its listener's queue, which the stop
// closes).
struct Limit {
  int descriptors;
  int lists;
  int lists_at_the_stop;
};

class AtDescriptorLimit : public ::testing::TestWithParam<Limit> {
 protected:
  std::vector<std::string> launcher() const {
    return {"prlimit", "--nofile=" + std::to_string(GetParam().descriptors)};
  }
};

// Labels and tabs answer while lists wait on the keeper that does not answer, before its
// time-out gives them up.

TEST_P(AtDescriptorLimit, LabelsAndTabsNeverWaitBehindListsThatWaitOnAKeeper) {
  WithASilentKeeper setup(launcher());
  ASSERT_TRUE(setup.ready()) << setup.service->process().err();
  auto lists = send_at_once(*setup.service, "/api/sessions", GetParam().lists);
  ASSERT_TRUE(poll_until([&] { return setup.silent->connections() > 0; }, 60s, 5ms));
  const auto asked = steady_clock::now();
  for (const char* target : {"/api/session-labels", "/api/workspace-tabs"}) {
    SCOPED_TRACE(target);
    Reply reply = setup.service->get(target);
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  RecordProperty(
      "seconds",
      std::to_string(std::chrono::duration<double>(steady_clock::now() - asked).count()));
  EXPECT_FALSE(setup.silent->first_given_up())
      << "labels and tabs were answered only once the keeper's time-out had passed";
  for (auto& connection : lists) EXPECT_EQ(connection->read_reply(60s).status, 200);
}

// A stop while lists wait on the keeper that does not answer ends the service at once: it used
// to wait for every list's turn and time-out, one after another (28 s for 10 lists at a limit
// of 64, 45 s for 60 at 128).
TEST_P(AtDescriptorLimit, AStopEndsEveryWaitingListAtOnce) {
  WithASilentKeeper setup(launcher());
  ASSERT_TRUE(setup.ready()) << setup.service->process().err();
  auto lists = send_at_once(*setup.service, "/api/sessions", GetParam().lists_at_the_stop);
  ASSERT_TRUE(poll_until([&] { return setup.silent->connections() > 0; }, 60s, 5ms));
  const auto stopped = steady_clock::now();
  setup.service->process().signal(SIGTERM);
  EXPECT_EQ(setup.service->process().wait_exit(60s), 0);
  const auto took = steady_clock::now() - stopped;
  RecordProperty("seconds", std::to_string(std::chrono::duration<double>(took).count()));
  // Generous for a busy machine; the lists' waits in turn took 25 s and more.
  EXPECT_LT(took, 10s) << std::chrono::duration<double>(took).count() << " s";
}

INSTANTIATE_TEST_SUITE_P(SilentKeeper, AtDescriptorLimit,
                         ::testing::Values(Limit{64, 10, 10}, Limit{128, 30, 60}),
                         [](const ::testing::TestParamInfo<Limit>& limit) {
                           return "Limit" + std::to_string(limit.param.descriptors);
                         });

}  // namespace
}  // namespace qel::desktop
