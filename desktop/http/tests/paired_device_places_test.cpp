// A paired device (another account that holds the capability) keeps its way in and its places
// whatever other accounts do with theirs: peers that ask for a public file and never read the
// reply hold no place that it cannot take, and its own upload, once its head has proven the
// capability, is never cut short for another peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/http/connection_limits.h"
#include "desktop/http/tests/support/foreign_idle_connections.h"
#include "desktop/http/tests/support/peer_origin.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kDevice = 65529;

std::size_t open_descriptors(pid_t pid) {
  std::error_code ignored;
  auto entries =
      std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// The service with a descriptor limit of its own.
class PairedDevice : public ::testing::Test {
 protected:
  void start(std::size_t descriptors) {
    descriptors_ = descriptors;
    auto options = files_.base_options();
    options.insert(options.end(), {"--listen", "127.0.0.1:0"});
    service_ = std::make_unique<ServiceProcess>(
        options, std::vector<std::string>{"prlimit", "--nofile=" + std::to_string(descriptors)});
    ASSERT_TRUE(service_->wait_ready()) << service_->err();
  }

  void TearDown() override {
    if (!service_) return;
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait_exit(), 0) << service_->err();
    EXPECT_FALSE(has_sanitizer_report(service_->err())) << service_->err();
  }

  // A connection of `account` to the service, which this process then uses.
  std::unique_ptr<Connection> connect_as(uid_t account) {
    return std::make_unique<Connection>(
        Connection::Connected{connect_from({.account = account}, "127.0.0.1", service_->port())});
  }

  // Waits until the service holds at least `count` descriptors; whether it did within a minute.
  // /proc tells of no change: it is looked at every 20 ms.
  bool wait_descriptors(std::size_t count) {
    for (const auto give_up = Clock::now() + 60s; Clock::now() < give_up;) {
      if (open_descriptors(service_->pid()) >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  ServiceFiles files_;
  std::size_t descriptors_ = 0;
  std::unique_ptr<ServiceProcess> service_;
};

// Five other accounts each hold their share of connections, on each of which they asked for a
// large public file four times over with a receive window as small as the system allows, and
// read nothing: every reply waits in the service's write. The device's request is answered on
// every try all the same.
TEST_F(PairedDevice, PeersThatNeverReadTheirRepliesNeverKeepItOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  write_file(files_.assets / "large.mjs", std::string(345 * 1024, 'x'));
  start(4096);
  const PeerLimits limits = connection_limits(descriptors_).peers;
  std::string unread;
  for (int i = 0; i < 4; ++i) {
    unread += "GET /large.mjs HTTP/1.1\r\nHost: " + service_->host() + "\r\n\r\n";
  }
  std::vector<std::unique_ptr<ForeignIdleConnections>> readers;
  for (uid_t account = 65530; account <= 65534; ++account) {
    readers.push_back(std::make_unique<ForeignIdleConnections>(PeerOrigin{.account = account},
                                                               "127.0.0.1", service_->port(),
                                                               limits.each_other, 0ms, unread));
    ASSERT_TRUE(readers.back()->started());
  }
  for (auto& reader : readers) ASSERT_TRUE(reader->wait_filled(60s));
  // Together they hold every place that peers other than the owner may.
  ASSERT_TRUE(wait_descriptors(limits.all_others)) << "the accounts did not fill their places";

  constexpr int kTries = 12;
  int answered = 0;
  double worst_ms = 0;
  for (int i = 0; i < kTries; ++i) {
    const auto start = Clock::now();
    auto device = connect_as(kDevice);
    Reply reply;
    if (device->send(request_text(*service_, "GET", "/api/sessions"))) {
      // A try that is never answered fails it; a slow answer on a busy machine does not (the
      // worst figure tells how slow).
      reply = device->read_reply(15s);
    }
    if (reply.status == 200) ++answered;
    worst_ms =
        std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  ForeignIdleConnections::Tally held;
  for (auto& reader : readers) {
    const auto tally = reader->stop();
    held.opened += tally.opened;
    held.closed_by_service += tally.closed_by_service;
  }
  std::printf(
      "[ figures ] five accounts that never read: %zu connections opened, %zu closed by the "
      "service; the device was answered on %d of %d tries, worst %.0f ms\n",
      held.opened, held.closed_by_service, answered, kTries, worst_ms);
  EXPECT_EQ(answered, kTries) << "the device was kept out";
}

// The device uploads on every connection it may hold, slowly, while four other accounts hold idle
// connections and a fifth keeps coming until every place that peers other than the owner may
// hold is taken, and then takes places: the device holds the most, but no upload of it is cut
// short, since each has proven the capability.
TEST_F(PairedDevice, ItsUploadsAreNeverTakenFromIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  start(1024);
  const PeerLimits limits = connection_limits(descriptors_).peers;
  // Room is left for a fifth account, which fills it and then takes places. (The accounts' programs
  // start first: they are forked from this process, and would hold the device's connections too.)
  constexpr std::size_t kRoom = 32;
  const std::size_t idle_each = (limits.all_others - limits.each_other - kRoom) / 4;
  std::vector<std::unique_ptr<ForeignIdleConnections>> idle;
  for (uid_t account = 65530; account <= 65533; ++account) {
    idle.push_back(std::make_unique<ForeignIdleConnections>(
        PeerOrigin{.account = account}, "127.0.0.1", service_->port(), idle_each));
    ASSERT_TRUE(idle.back()->started());
  }
  for (auto& connections : idle) ASSERT_TRUE(connections->wait_filled(60s));
  const std::string body = "{}";
  std::string head =
      request_text(*service_, "POST", "/api/ui-state",
                   "Content-Type: application/json\r\nExpect: 100-continue\r\n", body);
  head.resize(head.size() - body.size());
  std::vector<std::unique_ptr<Connection>> uploads;
  for (std::size_t i = 0; i < limits.each_other; ++i) {
    uploads.push_back(connect_as(kDevice));
    ASSERT_TRUE(uploads.back()->send(head));
  }
  // The service has read each head once it asks for the body.
  for (auto& upload : uploads) {
    ASSERT_EQ(upload->read_bytes(25, 20s), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // A fifth account comes in again and again, and asks for the page.
  constexpr int kFifth = 2 * kRoom;
  std::vector<std::unique_ptr<Connection>> fifth;
  int fifth_answered = 0;
  for (int i = 0; i < kFifth; ++i) {
    fifth.push_back(connect_as(65534));
    if (fifth.back()->send("GET / HTTP/1.1\r\nHost: " + service_->host() + "\r\n\r\n") &&
        fifth.back()->read_reply(5s).status == 200) {
      ++fifth_answered;
    }
  }
  int saved = 0;
  for (auto& upload : uploads) {
    Reply reply;
    if (upload->send(body)) reply = upload->read_reply(20s);
    if (reply.status == 200 && reply.body == R"({"saved":true})") ++saved;
  }
  for (auto& connections : idle) (void)connections->stop();
  std::printf(
      "[ figures ] the device's %zu slow uploads: %d saved; the fifth account answered on %d of "
      "%d connections\n",
      uploads.size(), saved, fifth_answered, kFifth);
  EXPECT_GT(fifth_answered, 0);
  EXPECT_EQ(saved, static_cast<int>(uploads.size())) << "an upload of the device was cut short";
}

}  // namespace
}  // namespace qel::desktop::testing
