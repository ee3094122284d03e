// Hostile HTTP clients against the real service: slow heads, bodies longer than announced,
// chunked bodies over the limit, thousands of idle connections, WebSocket frames before or
// after the authentication window. A normal client keeps asking throughout; its latency, the
// requests it got served and the service's memory are printed as figures. Only bounds that a
// lockout fails are asserted (a normal request within 10 s, the owner's within 5 s, or under a
// churn whenever an undisturbed service does it), never timings: those are measured by
// bench/desktop/run-floods.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/http/connection_limits.h"
#include "desktop/http/tests/support/foreign_connection_churn.h"
#include "desktop/http/tests/support/foreign_idle_connections.h"
#include "desktop/http/tests/support/foreign_upgrade_flood.h"
#include "desktop/http/tests/support/peer_origin.h"
#include "desktop/http/unproven_sockets.h"
#include "desktop/tests/support/overlay_namespace.h"
#include "desktop/tests/support/process_ending.h"
#include "desktop/tests/support/process_status.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kDoorbell = "/api/sessions/0123456789abcdef0123456789abcdef/doorbell";
// What a doorbell that got in and proved the capability says of a session with no keeper.
const std::string kSessionUnavailable = R"({"reason":"session unavailable","type":"unsupported"})";
// Work with the capability that waits this long was kept out. A loaded machine under the
// sanitizer serves it within a second or two, a handshake that a full queue dropped (sent again
// after 1 s) included; what another peer holds while it proves nothing, it holds for 5 s.
constexpr double KEPT_OUT_MS = 5'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int connect_loopback(int port, bool blocking = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection to the loopback port that is established within `timeout` (in blocking mode),
// or -1: a connect whose handshake the listener does not take waits for its retries.
int connect_within(int port, std::chrono::milliseconds timeout) {
  int fd = connect_loopback(port, false);
  if (fd < 0) return -1;
  pollfd entry{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// How many of `times` are negative (kept out), and the worst of them (-1 when any was).
std::pair<std::size_t, double> kept_out_and_worst(const std::vector<double>& times) {
  const auto kept_out = std::count_if(times.begin(), times.end(), [](double ms) { return ms < 0; });
  const double worst = times.empty() ? -1 : *std::max_element(times.begin(), times.end());
  return {static_cast<std::size_t>(kept_out), kept_out ? -1.0 : worst};
}

// Whether the kernel sent any segment of this connection again: a listener whose queue is full
// drops a handshake (or its last step), and the client's kernel tries again a second or more later.
bool resent_by_kernel(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
         info.tcpi_total_retrans > 0;
}

// The owner's requests while others press on: each one's time in ms (negative: kept out), and
// how many of them waited for the kernel to send something again, which tells a dropped handshake
// from time spent in the service.
class OwnerRequests {
 public:
  void add(double ms, bool resent) {
    times_.push_back(ms);
    if (resent) {
      ++resent_;
    } else {
      worst_not_resent_ = std::max(worst_not_resent_, ms);
    }
  }
  const std::vector<double>& times() const { return times_; }
  std::string figures() const {
    const auto [kept_out, worst] = kept_out_and_worst(times_);
    char text[256];
    std::snprintf(text, sizeof text,
                  "answered %zu of %zu within 5 s, worst %.0f ms (%zu sent again by the kernel; "
                  "worst of the rest %.0f ms)",
                  times_.size() - kept_out, times_.size(), worst, resent_, worst_not_resent_);
    return text;
  }

 private:
  std::vector<double> times_;
  std::size_t resent_ = 0;
  double worst_not_resent_ = 0;
};

// Everything the peer sends until it closes or the time runs out; `closed` tells which.
std::string read_to_end(int fd, std::chrono::milliseconds timeout, bool* closed = nullptr) {
  std::string bytes;
  auto deadline = Clock::now() + timeout;
  if (closed) *closed = false;
  while (Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (::poll(&entry, 1, std::max(left, 0)) <= 0) continue;
    char chunk[16384];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      if (closed) *closed = true;
      break;
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

// Sends what the peer takes within the time; how much that was.
std::size_t send_some(int fd, const std::string& bytes, std::chrono::milliseconds timeout) {
  std::size_t sent = 0;
  auto deadline = Clock::now() + timeout;
  while (sent < bytes.size() && Clock::now() < deadline) {
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  return sent;
}

// Waits up to 100 ms for bytes from the peer and appends them; false once the connection
// has ended.
bool take_some(int fd, std::string& bytes) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 100) <= 0) return true;
  char chunk[4096];
  ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  bytes.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// The reply's head (and whatever came with it) once its blank line is in, or what came
// before the time-out or the end of the connection.
std::string read_head(int fd, std::chrono::milliseconds timeout) {
  std::string bytes;
  auto deadline = Clock::now() + timeout;
  while (bytes.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline &&
         take_some(fd, bytes)) {
  }
  return bytes;
}

int status_of(const std::string& reply) {
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

// A masked client frame (the mask is zero, which leaves the payload as it is).
std::string client_frame(std::uint8_t opcode, const std::string& payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  frame += std::string(4, '\0');
  return frame + payload;
}

// The server's frames after the 101 head, read until its close frame (or the time-out);
// a client would answer the close, and this one does; then whether the server closed the
// connection.
struct DoorbellEnd {
  int status = 0;
  std::vector<std::pair<int, std::string>> frames;  // opcode, payload
  bool closed = false;
};

// Whether the server has sent bytes after a reply's head on `fd`, within a generous time;
// nothing is taken from the stream.
bool sent_after_head(int fd) {
  auto deadline = Clock::now() + 60s;
  char bytes[4096];
  while (Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    ssize_t got = ::recv(fd, bytes, sizeof bytes, MSG_PEEK);
    if (got <= 0) return false;
    std::string_view seen(bytes, static_cast<std::size_t>(got));
    auto head_end = seen.find("\r\n\r\n");
    if (head_end != std::string_view::npos && head_end + 4 < seen.size()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

DoorbellEnd read_doorbell_end(int fd) {
  DoorbellEnd end;
  std::string bytes;
  auto deadline = Clock::now() + 60s;
  std::size_t at = std::string::npos;
  bool got_close = false;
  while (!got_close && Clock::now() < deadline) {
    if (!take_some(fd, bytes)) break;
    if (at == std::string::npos) {
      auto head_end = bytes.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      end.status = status_of(bytes);
      at = head_end + 4;
    }
    while (at + 2 <= bytes.size()) {
      std::size_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7F;
      std::size_t header = 2;
      if (length == 126) {
        if (at + 4 > bytes.size()) break;
        length = (static_cast<unsigned char>(bytes[at + 2]) << 8) |
                 static_cast<unsigned char>(bytes[at + 3]);
        header = 4;
      }
      if (at + header + length > bytes.size()) break;
      int opcode = static_cast<unsigned char>(bytes[at]) & 0x0F;
      end.frames.emplace_back(opcode, bytes.substr(at + header, length));
      at += header + length;
      if (opcode == 8) got_close = true;
    }
  }
  if (got_close) {
    std::string answer = client_frame(8, "");
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  (void)read_to_end(fd, 5s, &end.closed);
  return end;
}

std::string upgrade_request_to(const ServiceProcess& service, const std::string& path,
                               const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + service.host() +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extra + "\r\n";
}

// A service ends normally on SIGTERM, with no sanitizer report on its standard error.
void expect_clean_stop(ServiceProcess& service) {
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.err();
  EXPECT_FALSE(has_sanitizer_report(service.err())) << service.err();
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = files_.base_options();
    options.insert(options.end(), {"--listen", listen_});
    service_ = std::make_unique<ServiceProcess>(options, launcher_);
    ASSERT_TRUE(service_->wait_ready()) << service_->err();
  }

  // One normal request on a fresh connection: its latency in ms, or a negative value when it
  // got no 200 within 10 s.
  double normal_request() {
    auto start = Clock::now();
    Reply reply = exchange(service_->port(), request_text(*service_, "GET", "/api/resources"), 60s);
    return reply.status == 200 ? ms_since(start) : -1;
  }

  // Runs `attack` while a normal client asks every 100 ms; prints the figures.
  void under_attack(const std::string& name, const std::function<void()>& attack) {
    long before = resident_kib(service_->pid());
    std::atomic<bool> done{false};
    std::vector<double> latencies;
    int failures = 0;
    std::thread normal([&] {
      while (!done) {
        double latency = normal_request();
        if (latency < 0) {
          ++failures;
        } else {
          latencies.push_back(latency);
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    attack();
    long during = resident_kib(service_->pid());
    std::size_t descriptors = open_descriptors(service_->pid());
    done = true;
    normal.join();
    double after_latency = normal_request();
    std::this_thread::sleep_for(200ms);
    long after = resident_kib(service_->pid());
    std::sort(latencies.begin(), latencies.end());
    double median = latencies.empty() ? -1 : latencies[latencies.size() / 2];
    double worst = latencies.empty() ? -1 : latencies.back();
    std::printf(
        "[ figures ] %s: %zu normal requests served during the attack (%d failed), latency "
        "median %.1f ms, worst %.1f ms, after %.1f ms; service RSS %ld KiB before, %ld during, "
        "%ld after; %zu descriptors open at the end of the attack\n",
        name.c_str(), latencies.size(), failures, median, worst, after_latency, before, during,
        after, descriptors);
    EXPECT_EQ(failures, 0) << name << ": normal requests failed during the attack";
    EXPECT_FALSE(latencies.empty()) << name << ": no normal request was served";
    EXPECT_GE(after_latency, 0) << name << ": the service did not serve after the attack";
    EXPECT_EQ(::kill(service_->pid(), 0), 0) << name << ": the service died";
  }

  // The service ends normally on SIGTERM, with no sanitizer report on its standard error.
  void TearDown() override {
    if (service_) expect_clean_stop(*service_);
  }

  std::string head(const std::string& method, const std::string& target,
                   const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + service_->host() +
           "\r\nAuthorization: Bearer " + service_->capability() + "\r\n" + extra + "\r\n";
  }

  std::string upgrade_request(const std::string& path, const std::string& extra = "") {
    return upgrade_request_to(*service_, path, extra);
  }

  // The page's doorbell, with the capability: while the service refuses it, tried again after
  // 0.5, 1, 2 and then every 4 s, as the page does, for at most `limit`. How long it took to be
  // served, or a negative value when it was not served within `limit`. `connect` opens the
  // page's connection (-1 when it could not).
  double page_doorbell_gets_in(std::chrono::milliseconds limit,
                               const std::function<int()>& connect = {}) {
    return page_doorbell_gets_in(*service_, limit, connect);
  }
  static double page_doorbell_gets_in(const ServiceProcess& service,
                                      std::chrono::milliseconds limit,
                                      const std::function<int()>& connect = {}) {
    const std::string auth =
        client_frame(1, R"({"type":"auth","token":")" + service.capability() + R"("})");
    const std::string subscribe = client_frame(1, R"({"type":"subscribe","after":0})");
    const auto start = Clock::now();
    std::chrono::milliseconds retry = 500ms;
    for (;;) {
      int fd = connect ? connect() : connect_loopback(service.port());
      DoorbellEnd end;
      if (fd >= 0) {
        (void)send_some(fd, upgrade_request_to(service, kDoorbell) + auth + subscribe, 5s);
        end = read_doorbell_end(fd);
        ::close(fd);
      }
      if (end.status == 101) {
        EXPECT_FALSE(end.frames.empty());
        if (!end.frames.empty()) {
          EXPECT_EQ(end.frames.front(), std::make_pair(1, kSessionUnavailable));
        }
        return ms_since(start);
      }
      EXPECT_EQ(end.status, 503);
      if (Clock::now() + retry - start > limit) return -1;
      std::this_thread::sleep_for(retry);
      retry = std::min<std::chrono::milliseconds>(retry * 2, 4s);
    }
  }

  // What the owner met while another account pressed on: its GET /api/sessions and its page's
  // doorbell, tried in turn for `time`, each counted as kept out (a negative time) when the
  // service did not take it within 5 s.
  struct OwnerTries {
    OwnerRequests requests;
    std::vector<double> doorbells;
    std::size_t most_descriptors = 0;
  };
  OwnerTries owner_tries(std::chrono::seconds time) {
    OwnerTries tries;
    for (const auto end = Clock::now() + time; Clock::now() < end;) {
      tries.most_descriptors = std::max(tries.most_descriptors, open_descriptors(service_->pid()));
      owner_request(tries.requests);
      tries.doorbells.push_back(page_doorbell_gets_in(5s, [&] { return owner_connects(); }));
      std::this_thread::sleep_for(100ms);  // the pace of a person's page; no bound depends on it
    }
    return tries;
  }

  // A connection of the owner that the service takes within 5 s, or -1.
  int owner_connects() { return connect_within(service_->port(), 5s); }

  // The owner's GET /api/sessions on such a connection, added to `requests`: its latency in ms,
  // or a negative value when it got no 200 within 5 s.
  void owner_request(OwnerRequests& requests) {
    const OwnerRequest request = owner_request_to(*service_, 5s);
    requests.add(request.ms, request.resent);
  }

  // The owner's GET /api/sessions on a fresh connection to `service`: its latency in ms (negative
  // when no 200 came within `limit` of the connect and again of the request), and whether the
  // kernel sent anything of it again.
  struct OwnerRequest {
    double ms = -1;
    bool resent = false;
  };
  static OwnerRequest owner_request_to(const ServiceProcess& service,
                                       std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    std::string head;
    bool resent = false;
    if (int fd = connect_within(service.port(), limit); fd >= 0) {
      (void)send_some(fd, request_text(service, "GET", "/api/sessions"), limit);
      head = read_head(fd, limit);
      resent = resent_by_kernel(fd);
      ::close(fd);
    }
    return {.ms = status_of(head) == 200 ? ms_since(start) : -1, .resent = resent};
  }

  ServiceFiles files_;
  std::string listen_ = "127.0.0.1:0";
  std::vector<std::string> launcher_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(HostileClients, SlowHeadsAreCutOffAndDoNotStallOthers) {
  constexpr int kClients = 200;
  std::vector<int> clients;
  std::vector<bool> closed(kClients, false);
  double closed_after_ms = -1;
  under_attack("slowloris: 200 heads, one byte a second", [&] {
    for (int i = 0; i < kClients; ++i) clients.push_back(connect_loopback(service_->port()));
    std::string text = head("GET", "/api/resources", "X-Slow: " + std::string(200, 'z') + "\r\n");
    auto start = Clock::now();
    // The head never completes within its 30 s; each connection must be closed by the service.
    for (std::size_t at = 0; ms_since(start) < 45'000; ++at) {
      int open = 0;
      for (int i = 0; i < kClients; ++i) {
        if (closed[i]) continue;
        char probe;
        ssize_t got = ::recv(clients[i], &probe, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN) ||
            ::send(clients[i], text.data() + (at % text.size()), 1, MSG_NOSIGNAL) != 1) {
          closed[i] = true;
          continue;
        }
        ++open;
      }
      if (open == 0) {
        closed_after_ms = ms_since(start);
        break;
      }
      std::this_thread::sleep_for(1s);
    }
  });
  for (int fd : clients) ::close(fd);
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), kClients)
      << "slow heads were never cut off";
  std::printf("[ figures ] slowloris: every slow head closed by the service after %.1f s\n",
              closed_after_ms / 1000);
}

TEST_F(HostileClients, BodiesLongerThanAnnouncedEndTheConnection) {
  under_attack("bodies longer than announced", [&] {
    for (int round = 0; round < 20; ++round) {
      // 13 bytes announced, a megabyte of JSON-looking bytes sent: the rest is no request.
      int fd = connect_loopback(service_->port());
      std::string body = "{}           " + std::string(1 << 20, '{');
      std::string text = head("POST", "/api/ui-state",
                              "Content-Type: application/json\r\nContent-Length: 13\r\n") +
                         body;
      std::thread writer([&] { (void)send_some(fd, text, 5s); });
      bool closed = false;
      std::string replies = read_to_end(fd, 60s, &closed);
      ::shutdown(fd, SHUT_RDWR);
      writer.join();
      ::close(fd);
      EXPECT_TRUE(closed) << "the service kept reading past the announced body";
      EXPECT_EQ(status_of(replies), 200) << replies.substr(0, 200);
      EXPECT_NE(replies.find("HTTP/1.1 400", 12), std::string::npos)
          << "the excess was not refused as a request of its own: " << replies.substr(0, 400);
    }
    // Announced over the route's limit: refused before any body byte is read.
    int fd = connect_loopback(service_->port());
    std::string text = head("POST", "/api/ui-state",
                            "Content-Type: application/json\r\nContent-Length: 100000000\r\n");
    (void)send_some(fd, text + std::string(1 << 20, ' '), 5s);
    bool closed = false;
    std::string reply = read_to_end(fd, 60s, &closed);
    ::close(fd);
    EXPECT_EQ(status_of(reply), 413) << reply.substr(0, 200);
    EXPECT_TRUE(closed);
  });
}

TEST_F(HostileClients, ChunkedBodiesOverTheLimitAreRefused) {
  under_attack("chunked bodies over the limit", [&] {
    struct Case {
      const char* name;
      std::string chunks;
      int status;
    };
    std::string chunk = "1000\r\n" + std::string(0x1000, ' ') + "\r\n";
    std::string endless;
    for (int i = 0; i < 64; ++i) endless += chunk;  // 256 KiB of white space, never ended
    std::vector<Case> cases = {
        {"endless stream of 4 KiB chunks", endless, 413},
        {"one chunk announced at 2^64 - 1", "FFFFFFFFFFFFFFFF\r\n" + std::string(70'000, ' '), 413},
        {"chunk size longer than any number", std::string(200, 'F') + "\r\n", 400},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      int fd = connect_loopback(service_->port());
      std::string text = head("POST", "/api/ui-state",
                              "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
                         c.chunks;
      std::thread writer([&] { (void)send_some(fd, text, 5s); });
      bool closed = false;
      std::string reply = read_to_end(fd, 60s, &closed);
      ::shutdown(fd, SHUT_RDWR);
      writer.join();
      ::close(fd);
      // A refusal, or for a body that is no chunked encoding at all, the end of the connection.
      int status = status_of(reply);
      EXPECT_TRUE(status == c.status || (status == 0 && c.status == 400)) << reply.substr(0, 200);
      EXPECT_TRUE(closed);
    }
  });
}

// A chunk header line that never ends: the service must not keep it all. Sent to a static
// path, which needs no bearer: any local program that knows the port can do this.
TEST_F(HostileClients, AnEndlessChunkHeaderDoesNotGrowTheService) {
  long before = resident_kib(service_->pid());
  int fd = connect_loopback(service_->port());
  std::string text = "POST /index.html HTTP/1.1\r\nHost: " + service_->host() +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n10;";
  std::size_t sent = send_some(fd, text, 5s);
  std::string extension(1 << 20, 'x');
  auto start = Clock::now();
  while (ms_since(start) < 3000) {
    std::size_t more = send_some(fd, extension, 500ms);
    sent += more;
    if (more == 0) break;  // the service stopped reading: that is a bound too
  }
  long during = resident_kib(service_->pid());
  bool closed = false;
  std::string reply = read_to_end(fd, 2s, &closed);
  ::close(fd);
  std::printf(
      "[ figures ] endless chunk header: %zu bytes taken in 3 s; service RSS %ld KiB "
      "before, %ld with the line pending; reply status %d, closed %d\n",
      sent, before, during, status_of(reply), closed);
  EXPECT_LT(during - before, 64 * 1024) << "the service buffered the endless line";
}

// Raises this process's own descriptor limit as far as it may; the number it got.
rlim_t raise_own_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// The service starts with the soft descriptor limit most desktops give a program (1,024),
// and has to cope with more connections than that on its own.
class IdleConnections : public HostileClients {
 protected:
  void SetUp() override {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    HostileClients::SetUp();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
};

TEST_F(IdleConnections, TenThousandLeaveTheServiceServing) {
  rlim_t own = raise_own_descriptor_limit();
  std::size_t wanted = 10'000;
  if (own < wanted + 256) wanted = own > 512 ? own - 256 : 0;
  if (wanted < 1000) GTEST_SKIP() << "this process may open only " << own << " descriptors";
  std::vector<int> idle;
  double opened_ms = 0;
  under_attack(std::to_string(wanted) + " idle connections", [&] {
    auto start = Clock::now();
    while (idle.size() < wanted) {
      int fd = connect_loopback(service_->port(), false);
      if (fd < 0) break;
      idle.push_back(fd);
    }
    opened_ms = ms_since(start);
    std::this_thread::sleep_for(3s);  // the normal client keeps asking meanwhile
  });
  // The connections the service took are still open on its side, or it let them go early.
  std::size_t alive = 0;
  for (int fd : idle) {
    char probe;
    ssize_t got = ::recv(fd, &probe, 1, MSG_DONTWAIT);
    if (got < 0 && errno == EAGAIN) ++alive;
    ::close(fd);
  }
  std::printf(
      "[ figures ] %zu idle connections opened in %.0f ms; %zu still open after the "
      "attack\n",
      idle.size(), opened_ms, alive);
  EXPECT_EQ(idle.size(), wanted);
}

TEST_F(HostileClients, WebSocketFramesBeforeAuthEndTheDoorbell) {
  struct Case {
    const char* name;
    std::string frames;
  };
  std::vector<Case> cases = {
      {"binary frame", client_frame(2, R"({"type":"auth","token":"x"})")},
      {"ping", client_frame(9, "hi")},
      {"text that is not JSON", client_frame(1, "hello")},
      {"wrong token", client_frame(1, R"({"type":"auth","token":"00"})")},
      {"subscribe first", client_frame(1, R"({"type":"subscribe","after":0})")},
      {"over-long message", client_frame(1, std::string(5000, ' '))},
      {"unmasked frame", std::string("\x81\x05hello", 7)},
      {"fragment never finished", std::string("\x01\x80\0\0\0\0", 6)},
  };
  under_attack("WebSocket frames before auth", [&] {
    // All at once, so the cases that wait out the 5 s authentication time wait together.
    std::vector<int> sockets;
    for (const auto& c : cases) {
      int fd = connect_loopback(service_->port());
      // The frames travel right behind the upgrade request, before its answer.
      EXPECT_EQ(send_some(fd, upgrade_request(kDoorbell) + c.frames, 5s),
                upgrade_request(kDoorbell).size() + c.frames.size());
      sockets.push_back(fd);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      int fd = sockets[i];
      DoorbellEnd end = read_doorbell_end(fd);
      ::close(fd);
      EXPECT_EQ(end.status, 101);
      // A ping is answered with its pong (the protocol asks for that) before the close frame.
      if (!end.frames.empty() && end.frames.front().first == 10)
        end.frames.erase(end.frames.begin());
      ASSERT_FALSE(end.frames.empty()) << "no close frame";
      EXPECT_EQ(end.frames.size(), 1u) << "the doorbell sent more than its close frame";
      EXPECT_EQ(end.frames.back().first, 8);
      EXPECT_TRUE(end.closed) << "the doorbell stayed open";
    }
    // Frames without any upgrade are no HTTP request at all.
    int fd = connect_loopback(service_->port());
    (void)send_some(fd, client_frame(1, R"({"type":"auth"})"), 5s);
    bool closed = false;
    std::string reply = read_to_end(fd, 60s, &closed);
    ::close(fd);
    EXPECT_EQ(status_of(reply), 400) << reply.substr(0, 200);
    EXPECT_TRUE(closed);
  });
}

TEST_F(HostileClients, AuthAfterFiveSecondsIsTooLate) {
  under_attack("WebSocket auth after 5 s", [&] {
    std::vector<int> late;
    for (int i = 0; i < 20; ++i) {
      int fd = connect_loopback(service_->port());
      (void)send_some(fd, upgrade_request(kDoorbell), 5s);
      late.push_back(fd);
    }
    auto start = Clock::now();
    // The service's 5 s are over for a connection once it has sent something after the
    // upgrade's reply (its close): only then does the auth go out, however slow the machine.
    for (int fd : late) EXPECT_TRUE(sent_after_head(fd)) << "no close after 5 s without auth";
    std::string auth =
        client_frame(1, R"({"type":"auth","token":")" + service_->capability() + R"("})");
    for (int fd : late) {
      (void)::send(fd, auth.data(), auth.size(), MSG_NOSIGNAL);
      DoorbellEnd end = read_doorbell_end(fd);
      ::close(fd);
      EXPECT_EQ(end.status, 101);
      // A close frame without a status code, and nothing else.
      ASSERT_EQ(end.frames.size(), 1u);
      EXPECT_EQ(end.frames[0], std::make_pair(8, std::string()));
      EXPECT_TRUE(end.closed);
    }
    std::printf("[ figures ] 20 late authentications refused; last seen after %.0f ms\n",
                ms_since(start));
  });
}

// Anyone who can reach the port may open upgrades, before any capability. Only a few dozen
// may wait for their first message at once, each on a thread of its own; the rest are refused
// with 503 and closed, and work with the capability is served throughout.
TEST_F(HostileClients, SilentUpgradesAreBoundedWhileTheCapabilityIsServed) {
  constexpr std::size_t upgrades = 2'000;
  rlim_t own = raise_own_descriptor_limit();
  if (own < upgrades + 256) GTEST_SKIP() << "this process may open only " << own << " descriptors";
  // Once it has answered, the service runs all the threads it keeps.
  ASSERT_GE(normal_request(), 0);
  const std::size_t threads_before = thread_count(service_->pid());
  std::size_t upgraded = 0, refused = 0, most_threads = 0;
  std::vector<int> sockets;
  // Work with the capability, timed: its worst time is asserted.
  double worst_sessions_ms = 0;
  auto list_sessions = [&] {
    const auto start = Clock::now();
    Reply sessions = exchange(service_->port(), request_text(*service_, "GET", "/api/sessions"));
    worst_sessions_ms = std::max(worst_sessions_ms, ms_since(start));
    EXPECT_EQ(sessions.status, 200) << sessions.body;
  };
  under_attack(std::to_string(upgrades) + " silent upgrades", [&] {
    for (std::size_t i = 0; i < upgrades; ++i) {
      int fd = connect_loopback(service_->port());
      ASSERT_GE(fd, 0);
      sockets.push_back(fd);
      ASSERT_EQ(send_some(fd, upgrade_request(kDoorbell), 5s), upgrade_request(kDoorbell).size());
      if (i % 250 == 249) list_sessions();
    }
    for (int fd : sockets) {
      const std::string head = read_head(fd, 10s);
      const int status = status_of(head);
      if (status == 101) {
        ++upgraded;
      } else if (status == 503) {
        ++refused;
        bool closed = false;
        (void)read_to_end(fd, 5s, &closed);
        EXPECT_TRUE(closed) << "a refused upgrade stayed open";
      } else {
        ADD_FAILURE() << head.substr(0, 200);
      }
      most_threads = std::max(most_threads, thread_count(service_->pid()));
    }
    // The upgrades that got in still wait for their first message.
    list_sessions();
    most_threads = std::max(most_threads, thread_count(service_->pid()));
  });
  for (int fd : sockets) ::close(fd);
  std::printf(
      "[ figures ] %zu silent upgrades: %zu upgraded, %zu refused; service threads %zu before, "
      "at most %zu meanwhile; GET /api/sessions worst %.1f ms\n",
      upgrades, upgraded, refused, threads_before, most_threads, worst_sessions_ms);
  EXPECT_EQ(upgraded + refused, upgrades);
  EXPECT_GT(refused, 0u);
  EXPECT_LE(most_threads, threads_before + UNPROVEN_SOCKET_LIMIT + 32);
  EXPECT_LT(worst_sessions_ms, KEPT_OUT_MS)
      << "work with the capability waited behind the upgrades";

  // Once the silent ones have had their 5 s, an upgrade gets in again and serves its client.
  const std::string auth = R"({"type":"auth","token":")" + service_->capability() + R"("})";
  const std::string subscribe = R"({"type":"subscribe","after":0})";
  const auto deadline = Clock::now() + 30s;
  DoorbellEnd end;
  while (end.status != 101 && Clock::now() < deadline) {
    int fd = connect_loopback(service_->port());
    (void)send_some(
        fd, upgrade_request(kDoorbell) + client_frame(1, auth) + client_frame(1, subscribe), 5s);
    end = read_doorbell_end(fd);
    ::close(fd);
    if (end.status == 503) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(end.status, 101);
  ASSERT_FALSE(end.frames.empty());
  EXPECT_EQ(end.frames.front(), std::make_pair(1, kSessionUnavailable));
}

// A program of another account cannot know the capability, yet may open upgrades as fast as it
// likes. It must never keep the owner's page out: while it floods, the page's doorbell gets in
// within 5 s on every try, and the threads that wait for a first message stay bounded.
TEST_F(HostileClients, AnotherAccountsUpgradesNeverKeepTheOwnerOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account needs root";
  (void)raise_own_descriptor_limit();
  ASSERT_GE(normal_request(), 0);
  const std::size_t threads_before = thread_count(service_->pid());
  constexpr auto flood_time = 15s;
  const auto flood_end = Clock::now() + flood_time;
  ForeignUpgradeFlood flood(service_->port(), upgrade_request(kDoorbell), flood_time);
  ASSERT_TRUE(flood.started());

  MostWatch threads([pid = service_->pid()] { return thread_count(pid); });
  std::vector<double> tries;
  under_attack("another account's silent upgrades", [&] {
    // The flood holds every place its account may take before the page first tries.
    while (threads.most() < threads_before + UNPROVEN_SOCKET_LIMIT && Clock::now() < flood_end) {
      std::this_thread::sleep_for(20ms);
    }
    while (Clock::now() + 5s < flood_end) {
      tries.push_back(page_doorbell_gets_in(5s));
      std::this_thread::sleep_for(250ms);
    }
  });
  threads.stop();
  const ForeignUpgradeFlood::Tally tally = flood.wait();

  const auto [kept_out, worst] = kept_out_and_worst(tries);
  std::printf(
      "[ figures ] another account's flood for %lld s: %zu upgrades opened, %zu upgraded, %zu "
      "refused; the page's doorbell got in on %zu of %zu tries, worst %.0f ms; service threads "
      "%zu before, at most %zu meanwhile\n",
      static_cast<long long>(flood_time.count()), tally.opened, tally.upgraded, tally.refused,
      tries.size() - kept_out, tries.size(), worst, threads_before, threads.most());
  EXPECT_GE(threads.most(), threads_before + UNPROVEN_SOCKET_LIMIT) << "the flood held no places";
  EXPECT_GT(tally.refused, 0u) << "the flood never filled its places";
  EXPECT_FALSE(tries.empty());
  EXPECT_EQ(kept_out, 0u) << "the page's doorbell was kept out for 5 s";
  // The own account's places and the others' together.
  EXPECT_LE(threads.most(), threads_before + 2 * UNPROVEN_SOCKET_LIMIT + 32);
}

// An upgrade is a GET without a body. One that announces a body, and never sends it, must hold
// no place meanwhile: the owner's page gets in no later than behind silent upgrades, which the
// service lets go after their 5 s (the page then tries again within 4 s).
TEST_F(HostileClients, UpgradesThatAnnounceABodyKeepTheOwnerOutNoLongerThanSilentOnes) {
  struct Case {
    const char* name;
    std::string extra;
  };
  const std::vector<Case> cases = {
      {"silent", ""},
      {"announcing 100 bytes", "Content-Length: 100\r\n"},
      {"announcing a chunked body", "Transfer-Encoding: chunked\r\n"},
  };
  constexpr std::size_t extra = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> sockets;
    for (std::size_t i = 0; i < UNPROVEN_SOCKET_LIMIT + extra; ++i) {
      int fd = connect_loopback(service_->port());
      ASSERT_GE(fd, 0);
      sockets.push_back(fd);
      ASSERT_EQ(send_some(fd, upgrade_request(kDoorbell, c.extra), 5s),
                upgrade_request(kDoorbell, c.extra).size());
    }
    // Once the service has answered the ones beyond the places, it has seen them all.
    std::vector<std::string> answers(sockets.size());
    const auto deadline = Clock::now() + 30s;
    std::size_t answered = 0;
    while (answered < extra && Clock::now() < deadline) {
      std::vector<pollfd> waiting;
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (answers[i].size() >= 12) continue;
        waiting.push_back({sockets[i], POLLIN, 0});
        which.push_back(i);
      }
      if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
      for (std::size_t k = 0; k < waiting.size(); ++k) {
        if (waiting[k].revents == 0) continue;
        char bytes[64];
        ssize_t got = ::recv(waiting[k].fd, bytes, sizeof bytes, MSG_DONTWAIT);
        // A connection that ended without a status line counts as answered, with no status.
        if (got == 0 || (got < 0 && errno != EAGAIN)) answers[which[k]].resize(12, '\0');
        if (got > 0) answers[which[k]].append(bytes, static_cast<std::size_t>(got));
        if (answers[which[k]].size() >= 12) ++answered;
      }
    }
    const double took = page_doorbell_gets_in(20s);
    std::size_t upgraded = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      char bytes[64];
      ssize_t got = ::recv(sockets[i], bytes, sizeof bytes, MSG_DONTWAIT);
      if (got > 0) answers[i].append(bytes, static_cast<std::size_t>(got));
      if (status_of(answers[i]) == 101) ++upgraded;
      ::close(sockets[i]);
    }
    std::printf(
        "[ figures ] %zu upgrades %s: %zu upgraded; the page's doorbell got in after %.0f ms\n",
        sockets.size(), c.name, upgraded, took);
    EXPECT_GE(answered, extra);
    EXPECT_GE(took, 0) << "the page's doorbell was kept out for 20 s";
    EXPECT_LT(took, 15'000);
    if (!c.extra.empty()) {
      EXPECT_EQ(upgraded, 0u) << "an upgrade with a body was upgraded";
    }
  }
}

// A paired device reaches the service as a program of another account on this machine, or from
// an address of its own over the private overlay, where the service cannot tell the account.
// The service listens on its overlay address; the far side of the overlay is a network
// namespace of its own.
class OverlayPeers : public HostileClients {
 protected:
  static constexpr const char* FLOOD_ADDRESS = "100.64.0.2";
  static constexpr const char* DEVICE_ADDRESS = "100.64.0.3";

  void SetUp() override {
    if (!overlay_.ready()) GTEST_SKIP() << overlay_.why();
    listen_ = std::string(OVERLAY_NEAR_ADDRESS) + ":0";
    HostileClients::SetUp();
  }

  OverlayNamespace overlay_{{FLOOD_ADDRESS, DEVICE_ADDRESS}};
};

// Neither may keep the device out: while one other account and one other overlay address flood
// silent upgrades for a minute, the device's doorbell gets in within 5 s on every try, from
// either side, and the threads that wait for a first message stay bounded.
TEST_F(OverlayPeers, OnePeersFloodNeverKeepsAPairedDeviceOut) {
  (void)raise_own_descriptor_limit();
  const std::string near = OVERLAY_NEAR_ADDRESS;
  const int port = service_->port();
  struct Device {
    const char* name;
    PeerOrigin origin;
  };
  const std::vector<Device> devices = {
      {"over the overlay", {.network_namespace = overlay_.path(), .source = DEVICE_ADDRESS}},
      {"of a third account", {.account = 65533}},
  };
  // Once the doorbell of a device has been served, the service runs all the threads it keeps.
  for (const Device& device : devices) {
    SCOPED_TRACE(device.name);
    ASSERT_GE(page_doorbell_gets_in(5s, [&] { return connect_from(device.origin, near, port); }),
              0);
  }
  const std::size_t threads_before = thread_count(service_->pid());

  constexpr auto flood_time = 60s;
  const auto flood_end = Clock::now() + flood_time;
  ForeignUpgradeFlood account_flood({.account = 65534}, near, port, upgrade_request(kDoorbell),
                                    flood_time);
  ForeignUpgradeFlood address_flood({.network_namespace = overlay_.path(), .source = FLOOD_ADDRESS},
                                    near, port, upgrade_request(kDoorbell), flood_time);
  ASSERT_TRUE(account_flood.started());
  ASSERT_TRUE(address_flood.started());

  MostWatch threads([pid = service_->pid()] { return thread_count(pid); });
  // Both floods hold every place their peer may take before the device first tries (where the
  // service gives them that many).
  poll_until([&] { return threads.most() >= threads_before + 2 * UNPROVEN_SOCKET_LIMIT; }, 15s);
  std::vector<std::vector<double>> tries(devices.size());
  for (std::size_t turn = 0; Clock::now() + 5s < flood_end; ++turn) {
    const Device& device = devices[turn % devices.size()];
    tries[turn % devices.size()].push_back(
        page_doorbell_gets_in(5s, [&] { return connect_from(device.origin, near, port); }));
    std::this_thread::sleep_for(250ms);
  }
  threads.stop();
  const ForeignUpgradeFlood::Tally by_account = account_flood.wait();
  const ForeignUpgradeFlood::Tally by_address = address_flood.wait();

  for (const auto& [name, tally] : {std::pair{"account", by_account}, {"address", by_address}}) {
    std::printf(
        "[ figures ] the other %s's flood for %lld s: %zu upgrades opened, %zu upgraded, %zu "
        "refused, %zu closed unanswered\n",
        name, static_cast<long long>(flood_time.count()), tally.opened, tally.upgraded,
        tally.refused, tally.closed);
    EXPECT_GT(tally.refused, 0u) << "the " << name << "'s flood never filled its places";
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto [kept_out, worst] = kept_out_and_worst(tries[i]);
    std::printf("[ figures ] the device %s got in on %zu of %zu tries, worst %.0f ms\n",
                devices[i].name, tries[i].size() - kept_out, tries[i].size(), worst);
    EXPECT_FALSE(tries[i].empty());
    EXPECT_EQ(kept_out, 0u) << "the device " << devices[i].name << " was kept out for 5 s";
  }
  std::printf("[ figures ] service threads %zu before the floods, at most %zu meanwhile\n",
              threads_before, threads.most());
  EXPECT_GE(threads.most(), threads_before + 2 * UNPROVEN_SOCKET_LIMIT)
      << "the floods held no places";
  EXPECT_LE(threads.most(), threads_before + UNPROVEN_SOCKETS_OF_OTHERS + 32);
}

// The service gets a descriptor limit of its own.
template <std::size_t DESCRIPTORS>
class WithDescriptors : public HostileClients {
 protected:
  static constexpr std::size_t SERVICE_DESCRIPTORS = DESCRIPTORS;

  void SetUp() override {
    launcher_ = {"prlimit", "--nofile=" + std::to_string(SERVICE_DESCRIPTORS)};
    HostileClients::SetUp();
  }

  // Five other accounts (65530 to 65534) flood silent upgrades, each one every `open_every`, and
  // when `idle_each` is not zero, each holds that many idle connections, reopening one every
  // `open_every`. Meanwhile a sixth account that holds the capability (a paired device) and the
  // owner try their doorbells, and the owner its requests, in turn: the figures of it all.
  void five_accounts_flood(std::chrono::milliseconds open_every, std::size_t idle_each) {
    (void)raise_own_descriptor_limit();
    ASSERT_GE(normal_request(), 0);
    const int port = service_->port();
    const PeerOrigin device{.account = 65529};
    auto device_connects = [&] { return connect_from(device, "127.0.0.1", port); };
    // Before the device's doorbell, whose thread may still be ending after it has been served.
    const std::size_t threads_before = thread_count(service_->pid());
    ASSERT_GE(page_doorbell_gets_in(5s, device_connects), 0);

    const PeerLimits limits = connection_limits(SERVICE_DESCRIPTORS).peers;
    constexpr auto flood_time = 30s;
    const auto flood_end = Clock::now() + flood_time;
    std::vector<std::unique_ptr<ForeignUpgradeFlood>> floods;
    std::vector<std::unique_ptr<ForeignIdleConnections>> idle;
    for (uid_t account = 65530; account <= 65534; ++account) {
      const PeerOrigin origin{.account = account};
      floods.push_back(std::make_unique<ForeignUpgradeFlood>(
          origin, "127.0.0.1", port, upgrade_request(kDoorbell), flood_time, open_every));
      ASSERT_TRUE(floods.back()->started());
      if (idle_each == 0) continue;
      idle.push_back(std::make_unique<ForeignIdleConnections>(origin, "127.0.0.1", port, idle_each,
                                                              open_every));
      ASSERT_TRUE(idle.back()->started());
    }
    // What the accounts hold fills the places of all other peers for upgrades that wait for the
    // capability, or where they hold idle connections too, their connections (each account's
    // share of which then leaves no room for all the upgrades it may have waiting).
    const std::size_t full_threads =
        threads_before + (idle_each == 0 ? UNPROVEN_SOCKETS_OF_OTHERS : 0);
    const std::size_t full_connections = idle_each == 0 ? 0 : limits.all_others;

    MostWatch threads([pid = service_->pid()] { return thread_count(pid); });
    // The accounts hold all that before the sixth first tries (where the service gives them
    // that much).
    std::size_t most_descriptors = 0;
    poll_until(
        [&] {
          most_descriptors = std::max(most_descriptors, open_descriptors(service_->pid()));
          return threads.most() >= full_threads && most_descriptors >= full_connections;
        },
        15s);
    std::vector<double> device_tries, owner_tries;
    OwnerRequests requests;
    while (Clock::now() + 6s < flood_end) {
      most_descriptors = std::max(most_descriptors, open_descriptors(service_->pid()));
      device_tries.push_back(page_doorbell_gets_in(5s, device_connects));
      owner_request(requests);
      owner_tries.push_back(page_doorbell_gets_in(5s, [&] { return owner_connects(); }));
      std::this_thread::sleep_for(250ms);  // the pace of the tries; no bound depends on it
    }
    threads.stop();
    ForeignUpgradeFlood::Tally flooded;
    for (auto& flood : floods) {
      const ForeignUpgradeFlood::Tally tally = flood->wait();
      flooded.opened += tally.opened;
      flooded.upgraded += tally.upgraded;
      flooded.refused += tally.refused;
      flooded.closed += tally.closed;
    }
    ForeignIdleConnections::Tally held;
    for (auto& connections : idle) {
      const ForeignIdleConnections::Tally tally = connections->stop();
      held.opened += tally.opened;
      held.closed_by_service += tally.closed_by_service;
    }

    const auto [device_failed, device_worst] = kept_out_and_worst(device_tries);
    const auto [owner_failed, owner_worst] = kept_out_and_worst(owner_tries);
    const auto [requests_failed, requests_worst] = kept_out_and_worst(requests.times());
    std::printf(
        "[ figures ] five accounts for %lld s: %zu upgrades opened, %zu upgraded, %zu refused, %zu "
        "closed unanswered; %zu idle connections opened, %zu closed by the service (share %zu "
        "each, %zu together)\n",
        static_cast<long long>(flood_time.count()), flooded.opened, flooded.upgraded,
        flooded.refused, flooded.closed, held.opened, held.closed_by_service, limits.each_other,
        limits.all_others);
    std::printf(
        "[ figures ] the sixth account's doorbell got in on %zu of %zu tries, worst %.0f ms; the "
        "owner's doorbell on %zu of %zu, worst %.0f ms; the owner's GET /api/sessions %s; service "
        "threads %zu before, at most %zu meanwhile; at most %zu of its %zu descriptors open\n",
        device_tries.size() - device_failed, device_tries.size(), device_worst,
        owner_tries.size() - owner_failed, owner_tries.size(), owner_worst,
        requests.figures().c_str(), threads_before, threads.most(), most_descriptors,
        SERVICE_DESCRIPTORS);
    EXPECT_GT(flooded.refused, 0u) << "the floods never filled their places";
    EXPECT_GE(threads.most(), full_threads) << "the floods did not hold every unproven place";
    EXPECT_GE(most_descriptors, full_connections) << "the accounts did not hold every connection";
    EXPECT_FALSE(device_tries.empty());
    EXPECT_EQ(device_failed, 0u) << "the sixth account's doorbell was kept out for 5 s";
    EXPECT_EQ(owner_failed, 0u) << "the owner's doorbell was kept out for 5 s";
    EXPECT_EQ(requests_failed, 0u) << "owner requests went unanswered";
    EXPECT_LT(requests_worst, KEPT_OUT_MS) << "an owner request waited behind the other accounts";
    // The own account's places and the others' together.
    EXPECT_LE(threads.most(),
              threads_before + UNPROVEN_SOCKET_LIMIT + UNPROVEN_SOCKETS_OF_OTHERS + 32);
    EXPECT_LT(most_descriptors, SERVICE_DESCRIPTORS / 2);
  }
};

// Another account can easily exceed it.
using FewDescriptors = WithDescriptors<4096>;
// Five accounts that flood upgrades never fill the connections of all other peers.
using ManyDescriptors = WithDescriptors<16384>;

// A program of another account that holds as many idle connections as it can, opening a new
// one whenever the service closes one, never takes the owner's descriptors: every request of the
// owner answers within 5 s, the owner's doorbell gets in on every try, and the service's open
// descriptors stay far below its limit.
TEST_F(FewDescriptors, AnotherAccountsIdleConnectionsNeverKeepTheOwnerOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account needs root";
  ASSERT_GE(normal_request(), 0);
  ForeignIdleConnections idle({.account = 65534}, "127.0.0.1", service_->port(),
                              SERVICE_DESCRIPTORS + 2048);
  ASSERT_TRUE(idle.started());
  ASSERT_TRUE(idle.wait_filled(60s)) << "the other account could not open its connections";

  constexpr auto attack_time = 20s;
  const OwnerTries tries = owner_tries(attack_time);
  const ForeignIdleConnections::Tally tally = idle.stop();

  const auto [requests_failed, requests_worst] = kept_out_and_worst(tries.requests.times());
  const auto [doorbells_failed, doorbells_worst] = kept_out_and_worst(tries.doorbells);
  const PeerLimits limits = connection_limits(SERVICE_DESCRIPTORS).peers;
  std::printf(
      "[ figures ] another account held up to %zu idle connections for %lld s (%zu opened, %zu "
      "closed by the service; its share %zu): the owner's GET /api/sessions %s; its doorbell got "
      "in on %zu of %zu tries, worst %.0f ms; the service held at most %zu of its %zu "
      "descriptors\n",
      SERVICE_DESCRIPTORS + 2048, static_cast<long long>(attack_time.count()), tally.opened,
      tally.closed_by_service, limits.each_other, tries.requests.figures().c_str(),
      tries.doorbells.size() - doorbells_failed, tries.doorbells.size(), doorbells_worst,
      tries.most_descriptors, SERVICE_DESCRIPTORS);
  EXPECT_FALSE(tries.requests.times().empty());
  EXPECT_EQ(requests_failed, 0u) << "owner requests went unanswered";
  EXPECT_LT(requests_worst, KEPT_OUT_MS) << "an owner request waited behind the other account";
  EXPECT_EQ(doorbells_failed, 0u) << "the owner's doorbell was kept out";
  EXPECT_LT(tries.most_descriptors, SERVICE_DESCRIPTORS / 2);
}

// The owner's own account has no share of connections (its connections are never refused for
// one), so it may hold them until the service's descriptors run out.
class OwnersConnectionsPastTheLimit : public WithDescriptors<256> {
 protected:
  void SetUp() override {
    const rlim_t own = raise_own_descriptor_limit();
    if (own < 3 * SERVICE_DESCRIPTORS) {
      GTEST_SKIP() << "this process may open only " << own << " descriptors";
    }
    WithDescriptors::SetUp();
  }

  ~OwnersConnectionsPastTheLimit() override {
    for (const int fd : held_) ::close(fd);
  }

  // Opens twice as many idle connections as the service may hold descriptors, waits until it holds
  // most of its descriptors, and asks for the owner's sessions on the oldest of them; whether that
  // was answered, and how many of the connections the service has reset so far.
  std::pair<bool, std::size_t> hold_past_the_limit() {
    while (held_.size() < 2 * SERVICE_DESCRIPTORS) {
      const int fd = connect_loopback(service_->port(), false);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    EXPECT_EQ(held_.size(), 2 * SERVICE_DESCRIPTORS) << "this process could not open them all";
    const std::size_t most = SERVICE_DESCRIPTORS * 3 / 4;
    std::size_t open = 0;
    // A service that has ended holds none.
    poll_until(
        [&] {
          open = open_descriptors(service_->pid());
          return open >= most || open == 0;
        },
        60s);
    EXPECT_GE(open, most) << "the service did not take the connections, or it ended";
    (void)send_some(held_.front(), request_text(*service_, "GET", "/api/sessions"), 5s);
    const bool answered = status_of(read_head(held_.front(), 30s)) == 200;
    std::size_t reset = 0;
    for (const int fd : held_) {
      char byte;
      reset += ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET ? 1 : 0;
    }
    std::printf(
        "[ figures ] the owner opened %zu idle connections; the service held %zu of its %zu "
        "descriptors, answered the oldest: %d, and reset %zu\n",
        held_.size(), open, SERVICE_DESCRIPTORS, answered, reset);
    return {answered, reset};
  }

  std::vector<int> held_;
};

// Those the service cannot take wait in the listener's queue: none is turned away, the oldest is
// answered, and once the owner closes them all, its next request is answered too.
TEST_F(OwnersConnectionsPastTheLimit, WaitTheirTurnAndTheServiceServesOnOnceTheyClose) {
  ASSERT_GE(normal_request(), 0);
  const auto [answered, reset] = hold_past_the_limit();
  EXPECT_TRUE(answered) << "the owner's oldest connection went unanswered";
  EXPECT_EQ(reset, 0u) << "the service reset connections of the owner";
  for (const int fd : held_) ::close(fd);
  held_.clear();
  EXPECT_GE(normal_request(), 0) << "the service did not serve once the connections closed";
}

// The stop comes while they are held: the service ends as usual (see TearDown).
TEST_F(OwnersConnectionsPastTheLimit, LeaveTheStopAsUsual) {
  EXPECT_TRUE(hold_past_the_limit().first) << "the owner's oldest connection went unanswered";
}

// A session lives, the service has a low descriptor limit, and the owner opens many more
// connections than it may hold and asks for its sessions on all of them at once. Those the service
// cannot take wait in the listener's queue, and it takes each as the owner closes an answered one:
// every one is answered with the live session, none is reset, none is told that none lives.
class OwnersAskingPastTheLimit : public HostileClients,
                                 public ::testing::WithParamInterface<std::size_t> {
 protected:
  static constexpr std::size_t CONNECTIONS = 300;

  void SetUp() override {
    const rlim_t own = raise_own_descriptor_limit();
    if (own < 2 * CONNECTIONS) GTEST_SKIP() << "this process may open only " << own;
    launcher_ = {"prlimit", "--nofile=" + std::to_string(GetParam())};
    files_.session_binary = std::filesystem::path(QEL_BIN_DIR) / "qel-terminal";
    HostileClients::SetUp();
  }

  void TearDown() override {
    for (const int fd : open_) ::close(fd);
    HostileClients::TearDown();
    stop_keepers(files_.state_dir);
  }

  std::vector<int> open_;
};

// What one connection was answered, once the whole reply is in.
struct ListReply {
  std::string bytes;
  bool complete() const {
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string head = bytes.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const std::size_t length_at = head.find("\r\ncontent-length:");
    const std::size_t length =
        length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 18));
    return bytes.size() >= head_end + 4 + length;
  }
  std::string body() const { return bytes.substr(bytes.find("\r\n\r\n") + 4); }
  bool lists(const std::string& id) const {
    if (status_of(bytes) != 200) return false;
    const auto value = nlohmann::json::parse(body(), nullptr, false);
    if (!value.is_object() || !value["sessions"].is_array()) return false;
    return std::any_of(
        value["sessions"].begin(), value["sessions"].end(),
        [&](const nlohmann::json& entry) { return entry.value("session", "") == id; });
  }
};

TEST_P(OwnersAskingPastTheLimit, AreEachAnsweredWithTheLiveSession) {
  const Reply created =
      exchange(service_->port(), request_text(*service_, "POST", "/api/sessions"), 60s);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = nlohmann::json::parse(created.body).value("session", "");
  ASSERT_FALSE(id.empty());

  // The kernel completes every handshake into the listener's queue, taken or not.
  for (std::size_t i = 0; i < CONNECTIONS; ++i) {
    const int fd = connect_loopback(service_->port(), false);
    ASSERT_GE(fd, 0) << "this process could not open its connections";
    open_.push_back(fd);
  }
  for (const int fd : open_) {
    pollfd entry{fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&entry, 1, 60'000), 1) << "a connection was not established";
  }
  const std::string ask = request_text(*service_, "GET", "/api/sessions");
  for (const int fd : open_) ASSERT_EQ(send_some(fd, ask, 5s), ask.size());

  std::size_t listed = 0, reset = 0, ended_unanswered = 0;
  std::vector<std::string> other_answers;
  std::vector<ListReply> replies(open_.size());
  const auto deadline = Clock::now() + 120s;
  while (std::any_of(open_.begin(), open_.end(), [](int fd) { return fd >= 0; }) &&
         Clock::now() < deadline) {
    std::vector<pollfd> waiting;
    for (const int fd : open_) waiting.push_back({fd, POLLIN, 0});
    if (::poll(waiting.data(), waiting.size(), 1'000) <= 0) continue;
    for (std::size_t i = 0; i < open_.size(); ++i) {
      if (open_[i] < 0 || !(waiting[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[16384];
      const ssize_t got = ::recv(open_[i], chunk, sizeof chunk, MSG_DONTWAIT);
      if (got < 0 && errno == EAGAIN) continue;
      if (got > 0) replies[i].bytes.append(chunk, static_cast<std::size_t>(got));
      if (got > 0 && !replies[i].complete()) continue;
      if (got < 0) {
        ++reset;
      } else if (got == 0) {
        ++ended_unanswered;
      } else if (replies[i].lists(id)) {
        ++listed;
      } else {
        other_answers.push_back(replies[i].bytes);
      }
      // Its place goes to a connection that waits.
      ::close(open_[i]);
      open_[i] = -1;
    }
  }
  const auto unanswered = static_cast<std::size_t>(
      std::count_if(open_.begin(), open_.end(), [](int fd) { return fd >= 0; }));
  std::printf(
      "[ figures ] at a limit of %zu descriptors, %zu of the owner's connections asked at once: "
      "%zu answered with the live session, %zu otherwise, %zu reset, %zu closed unanswered, %zu "
      "unanswered after 120 s\n",
      GetParam(), CONNECTIONS, listed, other_answers.size(), reset, ended_unanswered, unanswered);
  EXPECT_EQ(listed, CONNECTIONS);
  EXPECT_EQ(reset, 0u) << "the service reset connections of the owner";
  EXPECT_EQ(ended_unanswered, 0u);
  EXPECT_TRUE(other_answers.empty()) << "the first other answer: " << other_answers.front();
  EXPECT_EQ(unanswered, 0u);
}

INSTANTIATE_TEST_SUITE_P(LowLimits, OwnersAskingPastTheLimit, ::testing::Values(64, 128),
                         [](const auto& limit) { return std::to_string(limit.param); });

// How long each try of the owner's on a churned service, and the same try on the undisturbed one
// beside it, is waited for. A busy machine slows the churned service without keeping anyone out:
// the churn keeps its admission threads always busy, so their passes over the socket tables get
// only a thread's share of the cores, where a service that waits for work runs as soon as work
// comes. Under the sanitizer on busy cores that took the owner's requests to 2-5 s and past now
// and then, where the undisturbed service took under a second; the figure of 5 s on a machine
// with cores to spare is bench/desktop/run-floods' (case churn).
constexpr auto LOCKOUT_WAIT = 30s;
// A try counts as kept out when the churned service took longer than this, and longer than this
// many times what the undisturbed one took for the same try (or did not do it at all while the
// undisturbed one did): a lockout of seconds, where a busy machine only slows both alike.
constexpr double KEPT_OUT_TIMES_UNDISTURBED = 5;

// The owner's tries, each made on the churned service and on the undisturbed one at once: how long
// each took (negative: not done within LOCKOUT_WAIT).
class SideBySide {
 public:
  // A time past LOCKOUT_WAIT (a try's steps each wait that long) counts as not done.
  void add(double churned, double undisturbed) {
    const auto done = [](double ms) { return ms > to_ms(LOCKOUT_WAIT) ? -1 : ms; };
    tries_.push_back({done(churned), done(undisturbed)});
  }
  // Tries that the churned service did not do within 5 s and five times the undisturbed one's
  // time, while the undisturbed one did them.
  std::size_t kept_out() const {
    return count([](const Try& t) {
      if (t.undisturbed < 0) return false;
      const double churned = t.churned < 0 ? std::numeric_limits<double>::infinity() : t.churned;
      return churned > KEPT_OUT_MS && churned > KEPT_OUT_TIMES_UNDISTURBED * t.undisturbed;
    });
  }
  // Tries that the undisturbed service did: only those can tell a lockout.
  std::size_t undisturbed_done() const {
    return count([](const Try& t) { return t.undisturbed >= 0; });
  }
  std::string figures() const {
    std::vector<double> churned, undisturbed;
    for (const Try& t : tries_) {
      churned.push_back(t.churned);
      undisturbed.push_back(t.undisturbed);
    }
    const std::size_t over =
        count([](const Try& t) { return t.churned < 0 || t.churned > KEPT_OUT_MS; });
    char text[320];
    std::snprintf(text, sizeof text,
                  "%zu tries, %zu kept out, %zu done by neither; churned median %s, worst %s (%zu "
                  "over 5 s); undisturbed median %s, worst %s",
                  tries_.size(), kept_out(), tries_.size() - undisturbed_done(),
                  ms_text(median(churned)).c_str(), ms_text(worst(churned)).c_str(), over,
                  ms_text(median(undisturbed)).c_str(), ms_text(worst(undisturbed)).c_str());
    return text;
  }

 private:
  struct Try {
    double churned, undisturbed;
  };
  std::size_t count(const std::function<bool(const Try&)>& which) const {
    return static_cast<std::size_t>(std::count_if(tries_.begin(), tries_.end(), which));
  }
  // A try not done counts as the longest.
  static std::vector<double> longest_last(std::vector<double> times) {
    for (double& ms : times) ms = ms < 0 ? std::numeric_limits<double>::infinity() : ms;
    std::sort(times.begin(), times.end());
    return times;
  }
  static double median(const std::vector<double>& times) {
    return times.empty() ? 0 : longest_last(times)[times.size() / 2];
  }
  static double worst(const std::vector<double>& times) {
    return times.empty() ? 0 : longest_last(times).back();
  }
  static double to_ms(std::chrono::milliseconds time) { return static_cast<double>(time.count()); }
  static std::string ms_text(double ms) {
    return std::isinf(ms) ? "not done" : std::to_string(std::lround(ms)) + " ms";
  }
  std::vector<Try> tries_;
};

// The service where the kernel's socket diagnostics are refused, as a sandbox that allows only
// the Internet and local address families leaves it: it tells peers apart by the kernel's socket
// tables. Beside it runs a second one alike that nobody presses on: it reads the same tables on
// the same machine, so what the owner's work takes there is what the machine takes for it at
// that moment with no other account in the way.
class WithoutSocketDiagnostics : public HostileClients {
 protected:
  void SetUp() override {
    launcher_ = {(std::filesystem::path(QEL_BIN_DIR) / "qel_without_socket_diagnostics").string()};
    HostileClients::SetUp();
    if (HasFatalFailure()) return;
    auto options = undisturbed_files_.base_options();
    options.insert(options.end(), {"--listen", listen_});
    undisturbed_ = std::make_unique<ServiceProcess>(options, launcher_);
    ASSERT_TRUE(undisturbed_->wait_ready()) << undisturbed_->err();
  }

  void TearDown() override {
    if (undisturbed_) expect_clean_stop(*undisturbed_);
    HostileClients::TearDown();
  }

  // `work` on the churned service and, at the same time, on the undisturbed one.
  void side_by_side(SideBySide& tries, const std::function<double(const ServiceProcess&)>& work) {
    auto undisturbed = std::async(std::launch::async, [&] { return work(*undisturbed_); });
    const double churned = work(*service_);
    tries.add(churned, undisturbed.get());
  }

  ServiceFiles undisturbed_files_;
  std::unique_ptr<ServiceProcess> undisturbed_;
};

std::size_t tcp_table_rows() {
  std::size_t rows = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    while (std::getline(lines, line)) ++rows;
  }
  return rows;
}

// A program of another account that opens connections as fast as it can and drops each at once,
// for a minute, while the tables fill with its closed ends: every one of the owner's requests and
// of its page's doorbell tries is done while the churn goes on, within 5 s or five times what the
// undisturbed service takes for it.
TEST_F(WithoutSocketDiagnostics, AnotherAccountsChurnNeverKeepsTheOwnerOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account needs root";
  ASSERT_GE(normal_request(), 0);
  ForeignConnectionChurn churn({.account = 65534}, "127.0.0.1", service_->port());
  ASSERT_TRUE(churn.started());
  constexpr auto churn_time = 60s;
  SideBySide requests, doorbells;
  std::size_t resent = 0;
  for (const auto end = Clock::now() + churn_time; Clock::now() < end;) {
    side_by_side(requests, [&](const ServiceProcess& service) {
      const OwnerRequest request = owner_request_to(service, LOCKOUT_WAIT);
      if (&service == service_.get() && request.resent) ++resent;
      return request.ms;
    });
    side_by_side(doorbells, [](const ServiceProcess& service) {
      return page_doorbell_gets_in(service, LOCKOUT_WAIT,
                                   [&] { return connect_within(service.port(), LOCKOUT_WAIT); });
    });
  }
  const std::size_t rows = tcp_table_rows();
  const ForeignConnectionChurn::Tally tally = churn.stop();

  std::printf(
      "[ figures ] another account churned for %lld s (%zu connections opened, %zu connected, "
      "%.0f a second; %zu rows in the socket tables at the end); the owner's GET /api/sessions: "
      "%s (%zu sent again by the kernel); its doorbell: %s\n",
      static_cast<long long>(churn_time.count()), tally.opened, tally.connected,
      static_cast<double>(tally.connected) / static_cast<double>(churn_time.count()), rows,
      requests.figures().c_str(), resent, doorbells.figures().c_str());
  EXPECT_GT(tally.connected, 0u) << "the churn got no connection through";
  EXPECT_GT(requests.undisturbed_done(), 0u) << "the undisturbed service answered no request";
  EXPECT_EQ(requests.kept_out(), 0u) << "owner requests waited behind the other account";
  EXPECT_EQ(doorbells.kept_out(), 0u) << "the owner's doorbell was kept out";
}

// Five other accounts that flood silent upgrades together take every place for an upgrade that
// waits for the capability that peers other than the owner may hold. They never keep out a sixth
// account that holds the capability (a paired device): its doorbell gets in within 5 s on every
// try, and the owner's requests and doorbell are served as before.
TEST_F(ManyDescriptors, FiveAccountsUpgradeFloodsNeverKeepOutASixth) {
  if (::geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  five_accounts_flood(20ms, 0);
}

// Nor when they also hold all the idle connections they may, together every connection that
// peers other than the owner may hold. Their pace keeps every place they may hold taken; the
// admission of what the service refuses them is another matter, which this leaves out.
TEST_F(FewDescriptors, FiveAccountsFloodsAndIdleConnectionsNeverKeepOutASixth) {
  if (::geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  five_accounts_flood(10ms, connection_limits(SERVICE_DESCRIPTORS).peers.each_other);
}

}  // namespace
}  // namespace qel::desktop::testing
