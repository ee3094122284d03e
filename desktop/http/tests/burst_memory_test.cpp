// The service's memory after a burst of connections comes back near what it holds idle, also
// when no connection of the burst asked the blocking pool for anything (whose threads give
// memory back as they end). Memory is read from /proc; the test waits for it to fall, with a
// generous deadline: the bound is about memory, not time. Its figures are printed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tests/support/process_status.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::testing {
namespace {

using Clock = std::chrono::steady_clock;

// What the service may hold once a burst is over, against what it held idle.
constexpr double SETTLED_GOAL = 1.5;
constexpr std::size_t BURST = 2'000;
// A head this long makes each connection of the burst hold memory while it is open.
const std::string PAD = "X-Pad: " + std::string(12'000, 'a') + "\r\n";
const std::string DOORBELL = "/api/sessions/0123456789abcdef0123456789abcdef/doorbell";

// How a connection of the burst ends; none of them reaches a handler on the pool.
enum class Ending {
  reset_mid_head,
  half_closed_mid_head,
  refused_by_the_boundary,  // 401: no bearer
  wrong_method,             // 405, then reset
  malformed_head,           // 400
  head_too_large,           // 431
  never_sent_a_byte,
  upgraded_never_proven,  // a doorbell that never sends its first message (or a 503)
};
constexpr int ENDINGS = 8;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t got = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (got <= 0) return false;
    sent += static_cast<std::size_t>(got);
  }
  return true;
}

// The status of the reply's head, 0 when none came within the time.
int reply_status(int fd, std::chrono::milliseconds timeout) {
  std::string head;
  const auto deadline = Clock::now() + timeout;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) return 0;
    char chunk[4096];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return 0;
    head.append(chunk, static_cast<std::size_t>(got));
  }
  return head.size() > 12 && head.starts_with("HTTP/1.1 ") ? std::stoi(head.substr(9, 3)) : 0;
}

void close_with_reset(int fd) {
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// Room for `wanted` descriptors in this process and the service it starts (root may raise the
// hard limit too); whether there is.
bool room_for_descriptors(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_max = std::max(limit.rlim_max, wanted);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur >= wanted;
}

class BurstMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!room_for_descriptors(BURST + 256)) GTEST_SKIP() << "too few descriptors for the burst";
    service_ = std::make_unique<ServiceProcess>(files_.base_options());
    ASSERT_TRUE(service_->wait_ready()) << service_->err();
  }

  void TearDown() override {
    if (!service_) return;
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait_exit(), 0) << service_->err();
    EXPECT_FALSE(has_sanitizer_report(service_->err())) << service_->err();
  }

  // Its memory once start-up has settled: a reading that a second later has not grown.
  long settled_idle_kib() {
    long last = resident_kib(service_->pid());
    for (const auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long now = resident_kib(service_->pid());
      if (now <= last) return now;
      last = now;
    }
    return last;
  }

  // The lowest memory it came down to while it stayed above `bound_kib`, or the first reading
  // at or below it.
  long memory_once_down_to(long bound_kib, std::chrono::seconds deadline) {
    long lowest = resident_kib(service_->pid());
    for (const auto end = Clock::now() + deadline; lowest > bound_kib && Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lowest = std::min(lowest, resident_kib(service_->pid()));
    }
    return lowest;
  }

  std::string head_start(const std::string& method, const std::string& target, bool bearer) {
    return method + " " + target + " HTTP/1.1\r\nHost: " + service_->host() + "\r\n" +
           (bearer ? "Authorization: Bearer " + service_->capability() + "\r\n" : "");
  }

  // What a connection that ends so sends, and the status of the reply it waits for (0: none).
  std::pair<std::string, int> opening(Ending ending) {
    switch (ending) {
      case Ending::reset_mid_head:
      case Ending::half_closed_mid_head:
        return {head_start("GET", "/api/sessions", true) + PAD, 0};
      case Ending::refused_by_the_boundary:
        return {head_start("GET", "/api/sessions", false) + PAD + "\r\n", 401};
      case Ending::wrong_method:
        return {head_start("PUT", "/api/sessions", true) + PAD + "\r\n", 405};
      case Ending::malformed_head:
        return {head_start("GET", "/api/sessions", true) + PAD + "no colon here\r\n\r\n", 400};
      case Ending::head_too_large:
        return {head_start("GET", "/api/sessions", true) + PAD + PAD + "\r\n", 431};
      case Ending::never_sent_a_byte:
        return {"", 0};
      case Ending::upgraded_never_proven:
        return {head_start("GET", DOORBELL, false) + PAD +
                    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                -1};  // 101, or 503 once a few dozen wait
    }
    return {"", 0};
  }

  ServiceFiles files_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(BurstMemory, ComesBackAfterABurstThatNeverAsksThePool) {
  const long idle = settled_idle_kib();
  ASSERT_GT(idle, 0);

  // All of them open at once, each sent what it sends; then every reply awaited, so that the
  // service holds the whole burst; then each ended its way.
  std::vector<std::pair<int, Ending>> connections;
  for (std::size_t i = 0; i < BURST; ++i) {
    const auto ending = static_cast<Ending>(i % ENDINGS);
    const int fd = connect_to(service_->port());
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_TRUE(send_all(fd, opening(ending).first)) << "connection " << i;
    connections.emplace_back(fd, ending);
  }
  std::size_t answered = 0, unanswered = 0;
  for (const auto& [fd, ending] : connections) {
    const int wanted = opening(ending).second;
    if (wanted == 0) continue;
    const int status = reply_status(fd, std::chrono::seconds(60));
    const bool expected = wanted > 0 ? status == wanted : status == 101 || status == 503;
    (expected ? answered : unanswered) += 1;
  }
  const long during = resident_kib(service_->pid());
  for (const auto& [fd, ending] : connections) {
    if (ending == Ending::reset_mid_head || ending == Ending::wrong_method) {
      close_with_reset(fd);
    } else {
      if (ending == Ending::half_closed_mid_head) ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
  EXPECT_EQ(unanswered, 0u);

  const auto ended = Clock::now();
  const long bound = static_cast<long>(SETTLED_GOAL * static_cast<double>(idle));
  const long after = memory_once_down_to(bound, std::chrono::seconds(60));
  std::printf(
      "[ figures ] %zu connections (%zu answered): service RSS %ld KiB idle, %ld with the burst "
      "open, %ld (%.2fx idle) %.1f s after its end\n",
      BURST, answered, idle, during, after, static_cast<double>(after) / static_cast<double>(idle),
      std::chrono::duration<double>(Clock::now() - ended).count());
  EXPECT_LE(after, bound) << "the burst's memory stayed with the service";
}

}  // namespace
}  // namespace qel::desktop::testing
