// A paired device (another account that holds the capability) keeps its way in and its places
// whatever other accounts do with theirs: peers that ask for a public file and never read the
// reply hold no place that it cannot take, its own upload, once its head has proven the
// capability, is never cut short for another peer, and neither is a file of its page that it is
// reading; and peers that take each other's places over and over never fill the service's
// descriptors with the connections whose places they took.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/http/connection_limits.h"
#include "desktop/http/tests/support/foreign_idle_connections.h"
#include "desktop/http/tests/support/peer_origin.h"
#include "desktop/tests/support/process_status.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kDevice = 65529;

// One reply read as a device on a modest link reads it: at most `bytes_per_second`, as it comes.
struct PacedReply {
  int status = 0;
  std::size_t announced = 0;  // its Content-Length
  std::string body;
};

PacedReply read_paced(int fd, std::size_t bytes_per_second, std::promise<void>& head_came) {
  PacedReply reply;
  std::string received;
  std::size_t head_end = std::string::npos;
  const auto start = Clock::now();
  const auto give_up = start + 120s;
  char chunk[16 * 1024];
  for (;;) {
    if (head_end != std::string::npos && received.size() - head_end >= reply.announced) break;
    pollfd entry{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
    if (head_end == std::string::npos && received.find("\r\n\r\n") != std::string::npos) {
      head_end = received.find("\r\n\r\n") + 4;
      const std::string head = received.substr(0, head_end);
      reply.status = std::stoi(head.substr(head.find(' ') + 1, 3));
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const auto length = lower.find("\r\ncontent-length:");
      if (length != std::string::npos) reply.announced = std::stoul(head.substr(length + 17));
      head_came.set_value();
    }
    // At the link's speed: the next read waits until what came so far has taken its time.
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(received.size() * 1'000'000 / bytes_per_second));
  }
  if (head_end != std::string::npos) reply.body = received.substr(head_end);
  if (head_end == std::string::npos) head_came.set_value();
  return reply;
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

  // A large public file, asked for four times over on one connection: requests whose replies, left
  // unread, keep the service's write waiting.
  std::string large_file_four_times() {
    write_file(files_.assets / "large.mjs", std::string(345 * 1024, 'x'));
    std::string requests;
    for (int i = 0; i < 4; ++i) {
      requests += "GET /large.mjs HTTP/1.1\r\nHost: " + service_->host() + "\r\n\r\n";
    }
    return requests;
  }

  // Waits until the service holds at least `count` descriptors; whether it did within a minute.
  bool wait_descriptors(std::size_t count) {
    return poll_until([&] { return open_descriptors(service_->pid()) >= count; }, 60s);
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
  start(4096);
  const PeerLimits limits = connection_limits(descriptors_).peers;
  const std::string unread = large_file_four_times();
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

// Four accounts hold every place that peers other than the owner may, each asking on every
// connection for a large public file that it never reads. The device gets in at once, taking a
// place of theirs, and the connection it was taken from, whose reply makes no progress, gives up
// its descriptor within seconds.
TEST_F(PairedDevice, AConnectionThatNeverReadsGivesUpItsTakenPlaceWithinSeconds) {
  if (::geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  start(160);
  const PeerLimits limits = connection_limits(descriptors_).peers;
  const std::string unread = large_file_four_times();
  std::vector<int> never_read;
  for (uid_t account = 65530; never_read.size() < limits.all_others; ++account) {
    for (std::size_t i = 0; i < limits.each_other; ++i) {
      const int fd = connect_from({.account = account}, "127.0.0.1", service_->port());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, unread.data(), unread.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(unread.size()));
      never_read.push_back(fd);
    }
  }
  // Each has its reply under way once its first bytes came.
  for (const int fd : never_read) {
    pollfd entry{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 20'000), 1);
  }

  const auto entered = Clock::now();
  auto device = connect_as(kDevice);
  ASSERT_TRUE(device->send(request_text(*service_, "GET", "/api/sessions")));
  EXPECT_EQ(device->read_reply(15s).status, 200);
  // The connection whose place was taken ends with a reset; the others keep theirs.
  std::size_t ended = 0;
  while (ended == 0 && Clock::now() < entered + 30s) {
    std::vector<pollfd> entries;
    for (const int fd : never_read) entries.push_back({fd, POLLRDHUP, 0});
    ::poll(entries.data(), entries.size(), 1000);
    for (const pollfd& entry : entries) ended += (entry.revents & (POLLHUP | POLLERR)) ? 1 : 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - entered).count();
  for (const int fd : never_read) ::close(fd);
  std::printf(
      "[ figures ] %zu connection of those that never read ended %.1f s after the device "
      "took its place\n",
      ended, seconds);
  EXPECT_EQ(ended, 1u);
  EXPECT_LT(seconds, 20.0) << "a connection that never reads kept its taken place's descriptor";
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

// The device loads its page: several large scripts and stylesheets at once, each on a connection
// of its own, read at a modest link's speed, and it keeps a few connections of files it loaded
// before, waiting for a request, as a browser does. It holds the most of a full total of places,
// and another account comes in and takes places from it. The places taken are first those of the
// connections that wait, and then those of files being read, whose replies are not cut: every
// file arrives whole.
TEST_F(PairedDevice, ItsPageArrivesWholeWhileOthersTakeItsPlaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  constexpr std::size_t kFiles = 7;
  constexpr std::size_t kFileBytes = 2 * 1024 * 1024;
  constexpr std::size_t kBytesPerSecond = 256 * 1024;
  std::vector<std::string> names, contents;
  for (std::size_t k = 0; k < kFiles; ++k) {
    names.push_back("page-" + std::to_string(k) + (k % 2 == 0 ? ".js" : ".css"));
    std::string content(kFileBytes, ' ');
    for (std::size_t i = 0; i < kFileBytes; ++i) content[i] = static_cast<char>('a' + (i + k) % 26);
    write_file(files_.assets / names.back(), content);
    contents.push_back(std::move(content));
  }
  // Ten places for each peer other than the owner, forty for all of them: six accounts hold five
  // each, and the device its ten, so that it holds the most until another account has taken five.
  start(160);
  const PeerLimits limits = connection_limits(descriptors_).peers;
  ASSERT_EQ(limits.each_other, 10u);
  ASSERT_EQ(limits.all_others, 40u);
  std::vector<std::unique_ptr<ForeignIdleConnections>> others;
  for (uid_t account = 65530; account <= 65535; ++account) {
    others.push_back(std::make_unique<ForeignIdleConnections>(PeerOrigin{.account = account},
                                                              "127.0.0.1", service_->port(), 5));
    ASSERT_TRUE(others.back()->started());
  }
  for (auto& connections : others) ASSERT_TRUE(connections->wait_filled(60s));

  std::vector<std::promise<void>> heads(kFiles);
  std::vector<std::future<PacedReply>> loads;
  for (std::size_t k = 0; k < kFiles; ++k) {
    const int fd = connect_from({.account = kDevice}, "127.0.0.1", service_->port());
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET /" + names[k] + " HTTP/1.1\r\nHost: " + service_->host() + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    loads.push_back(std::async(std::launch::async, [fd, &head = heads[k]] {
      PacedReply reply = read_paced(fd, kBytesPerSecond, head);
      ::close(fd);
      return reply;
    }));
  }
  for (auto& head : heads) ASSERT_EQ(head.get_future().wait_for(30s), std::future_status::ready);
  // Its connections of files loaded before, younger than those being read.
  std::vector<std::unique_ptr<Connection>> waiting;
  for (std::size_t i = kFiles; i < limits.each_other; ++i) {
    waiting.push_back(connect_as(kDevice));
    ASSERT_TRUE(waiting.back()->send("GET / HTTP/1.1\r\nHost: " + service_->host() + "\r\n\r\n"));
    ASSERT_EQ(waiting.back()->read_reply(20s).status, 200);
  }

  // Another account comes in, asks for the page's first file, and stays.
  constexpr int kTries = 8;
  std::vector<std::unique_ptr<Connection>> taker;
  int answered = 0;
  for (int i = 0; i < kTries; ++i) {
    taker.push_back(connect_as(65528));
    if (taker.back()->send("GET / HTTP/1.1\r\nHost: " + service_->host() + "\r\n\r\n") &&
        taker.back()->read_reply(15s).status == 200) {
      ++answered;
    }
  }
  int waiting_closed = 0;
  for (auto& connection : waiting) waiting_closed += connection->closed_by_peer(10s) ? 1 : 0;
  int whole = 0;
  for (std::size_t k = 0; k < kFiles; ++k) {
    const PacedReply reply = loads[k].get();
    EXPECT_EQ(reply.status, 200) << names[k];
    EXPECT_EQ(reply.announced, kFileBytes) << names[k];
    EXPECT_EQ(reply.body.size(), kFileBytes) << names[k] << " was cut short";
    if (reply.body == contents[k]) ++whole;
  }
  for (auto& connections : others) (void)connections->stop();
  std::printf(
      "[ figures ] the device's page: %d of %zu files whole; another account answered on %d of "
      "%d connections; %d of the device's %zu waiting connections closed by the service\n",
      whole, kFiles, answered, kTries, waiting_closed, waiting.size());
  EXPECT_EQ(whole, static_cast<int>(kFiles)) << "a file of the device's page was cut short";
  // It took more places than the device had waiting: files being read gave theirs too.
  EXPECT_GT(answered, static_cast<int>(waiting.size()));
  EXPECT_EQ(waiting_closed, static_cast<int>(waiting.size()))
      << "a file being read was taken before a connection that waited";
}

// Other accounts churn. Four hold every place that peers other than the owner may, each connection
// asking for a large public file whose reply it reads only a little every two seconds, and each
// tries for one more all the time; a fifth comes in again and again, asks for the page and leaves:
// every time it takes a place of theirs, the one it took from comes back, and the connection whose
// place was taken goes on delivering to a reader that trickles. The service's open descriptors stay
// within what the limits give peers other than the owner (their places, as many taken connections
// that deliver, and the connections that wait to be told apart), and the owner's requests and the
// device's tries are answered throughout.
TEST_F(PairedDevice, TakenConnectionsThatTrickleNeverFillItsDescriptors) {
  if (::geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  start(320);
  const ConnectionLimits limits = connection_limits(descriptors_);
  const std::size_t before = open_descriptors(service_->pid());
  const std::string trickled = large_file_four_times();
  std::vector<std::unique_ptr<ForeignIdleConnections>> holders;
  for (uid_t account = 65530; account <= 65533; ++account) {
    holders.push_back(std::make_unique<ForeignIdleConnections>(
        PeerOrigin{.account = account}, "127.0.0.1", service_->port(), 8 * limits.peers.each_other,
        5ms, trickled, 2s));
    ASSERT_TRUE(holders.back()->started());
  }
  ASSERT_TRUE(wait_descriptors(before + limits.peers.all_others))
      << "the accounts did not fill their places";

  MostWatch descriptors([pid = service_->pid()] { return open_descriptors(pid); });
  std::atomic<bool> churning{true};
  std::atomic<std::size_t> fifth_answered{0};
  std::thread fifth([&] {
    const std::string page = "GET / HTTP/1.1\r\nHost: " + service_->host() + "\r\n\r\n";
    while (churning) {
      Connection connection(
          Connection::Connected{connect_from({.account = 65528}, "127.0.0.1", service_->port())});
      if (connection.send(page) && connection.read_reply(15s).status == 200) ++fifth_answered;
    }
  });
  // Until the fifth account has come in several times as often as taken connections may deliver.
  const std::size_t enough = 4 * limits.taken_still_delivering;
  int owner_tries = 0, owner_answered = 0, device_tries = 0, device_answered = 0;
  for (const auto give_up = Clock::now() + 60s;
       Clock::now() < give_up && (fifth_answered < enough || owner_tries < 10);) {
    ++owner_tries;
    Connection owner(service_->port());
    if (owner.send(request_text(*service_, "GET", "/api/sessions")) &&
        owner.read_reply(15s).status == 200) {
      ++owner_answered;
    }
    ++device_tries;
    auto device = connect_as(kDevice);
    if (device->send(request_text(*service_, "GET", "/api/sessions")) &&
        device->read_reply(15s).status == 200) {
      ++device_answered;
    }
    std::this_thread::sleep_for(200ms);  // the pace of a person's page; no bound depends on it
  }
  churning = false;
  fifth.join();
  const std::size_t most = descriptors.stop();
  ForeignIdleConnections::Tally held;
  for (auto& holder : holders) {
    const auto tally = holder->stop();
    held.opened += tally.opened;
    held.closed_by_service += tally.closed_by_service;
  }
  // What the limits give other peers, with room for the owner's and the device's connection
  // and for a connection that gives way while the next already delivers; while the admission
  // threads wait for a core, each accept loop may take a batch beyond the admissions' share, up
  // to the descriptors the service leaves free.
  const std::size_t bound = std::min(before + limits.peers.all_others +
                                         limits.taken_still_delivering +
                                         limits.awaiting_admission + 4 * 64,
                                     limits.connections_below) +
                            16;
  std::printf(
      "[ figures ] four accounts opened %zu connections, %zu closed by the service; a fifth came "
      "in %zu times; the service held at most %zu descriptors (%zu before, bound %zu, limit %zu); "
      "the owner was answered on %d of %d tries, the device on %d of %d\n",
      held.opened, held.closed_by_service, fifth_answered.load(), most, before, bound, descriptors_,
      owner_answered, owner_tries, device_answered, device_tries);
  EXPECT_GE(fifth_answered, enough) << "the fifth account took too few places";
  EXPECT_LE(most, bound) << "taken connections that deliver filled the service's descriptors";
  EXPECT_EQ(owner_answered, owner_tries) << "the owner was kept out";
  EXPECT_EQ(device_answered, device_tries) << "the device was kept out";
}

}  // namespace
}  // namespace qel::desktop::testing
