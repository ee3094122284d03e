// The owner's GET /api/sessions, each on a fresh connection as a page opens them, while no, one,
// five and twelve other accounts flood the service with silent upgrades (one every 20 ms each,
// each held longer than the service waits for a first message), as the descriptor tests do:
// its p50, p99 and worst time, how many of its connections the kernel had to send something
// again for (a handshake that a full listener queue dropped), and the listen overflows the
// kernel counted meanwhile. Needs root (the other accounts). One service per row, with the
// descriptor limit of the tests (16,384).
//   owner_under_floods [SECONDS_PER_ROW]      (default 20)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/http/tests/support/foreign_upgrade_flood.h"
#include "desktop/http/tests/support/peer_origin.h"
#include "desktop/http/unproven_sockets.h"
#include "desktop/tests/support/process_status.h"
#include "desktop/tests/support/service_process.h"

using namespace qel::desktop;
using namespace qel::desktop::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto FLOOD_EVERY = std::chrono::milliseconds(20);
constexpr auto FILL_TIME = std::chrono::seconds(6);
const std::string DOORBELL = "/api/sessions/0123456789abcdef0123456789abcdef/doorbell";

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The kernel's count of handshakes dropped because a listener's queue was full, in this network
// namespace.
long listen_overflows() {
  std::ifstream file("/proc/net/netstat");
  std::string names, values;
  while (std::getline(file, names) && std::getline(file, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream name_words(names), value_words(values);
    std::string name, value;
    while (name_words >> name && value_words >> value) {
      if (name == "ListenOverflows") return std::stol(value);
    }
  }
  return -1;
}

struct Request {
  double ms = -1;  // negative: no 200 within 5 s
  bool resent = false;
};

// One GET /api/sessions on a fresh connection, timed from the connect to the reply's head.
Request owner_request(const ServiceProcess& service) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(5);
  Request request;
  const int fd = open_connection(ipv4_address("127.0.0.1", service.port()), sockaddr_in{}, true);
  if (fd < 0) return request;
  const std::string text = request_text(service, "GET", "/api/sessions");
  std::string head;
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      char bytes[4096];
      const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
      if (got <= 0) break;
      head.append(bytes, static_cast<std::size_t>(got));
    }
  }
  tcp_info info{};
  socklen_t length = sizeof info;
  request.resent =
      ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_total_retrans > 0;
  ::close(fd);
  if (head.starts_with("HTTP/1.1 200")) {
    request.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  return request;
}

double percentile(std::vector<double> sorted, double fraction) {
  if (sorted.empty()) return -1;
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

void row(std::size_t accounts, std::chrono::seconds measure) {
  ServiceFiles files;
  std::vector<std::string> options = files.base_options();
  options.insert(options.end(), {"--listen", "127.0.0.1:0"});
  ServiceProcess service(options, {"prlimit", "--nofile=16384"});
  if (!service.wait_ready()) {
    std::fprintf(stderr, "the service did not start: %s\n", service.err().c_str());
    std::exit(1);
  }
  (void)owner_request(service);
  const std::size_t threads_before = thread_count(service.pid());
  const std::string upgrade = "GET " + DOORBELL + " HTTP/1.1\r\nHost: " + service.host() +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const auto flood_time = measure + FILL_TIME + std::chrono::seconds(1);
  std::vector<std::unique_ptr<ForeignUpgradeFlood>> floods;
  for (std::size_t i = 0; i < accounts; ++i) {
    const PeerOrigin origin{.account = static_cast<uid_t>(65534 - i)};
    floods.push_back(std::make_unique<ForeignUpgradeFlood>(origin, "127.0.0.1", service.port(),
                                                           upgrade, flood_time, FLOOD_EVERY));
    if (!floods.back()->started()) {
      std::fprintf(stderr, "another account's flood did not start (root is needed)\n");
      std::exit(1);
    }
  }
  // The floods hold the places they may take before the owner is timed.
  const std::size_t full =
      threads_before + std::min(accounts * UNPROVEN_SOCKET_LIMIT, UNPROVEN_SOCKETS_OF_OTHERS);
  for (const auto give_up = Clock::now() + FILL_TIME;
       thread_count(service.pid()) < full && Clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long overflows_before = listen_overflows();
  std::vector<double> times;
  std::size_t kept_out = 0, resent = 0;
  for (const auto end = Clock::now() + measure; Clock::now() < end;) {
    const Request request = owner_request(service);
    if (request.ms < 0) {
      ++kept_out;
    } else {
      times.push_back(request.ms);
    }
    if (request.resent) ++resent;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const long overflows = listen_overflows() - overflows_before;
  ForeignUpgradeFlood::Tally flooded;
  for (auto& flood : floods) {
    const ForeignUpgradeFlood::Tally tally = flood->wait();
    flooded.opened += tally.opened;
    flooded.refused += tally.refused;
  }
  std::sort(times.begin(), times.end());
  std::printf("%8zu %9zu %8zu %9zu %6zu %8.1f %8.1f %9.1f %7zu %10ld\n", accounts, flooded.opened,
              flooded.refused, times.size() + kept_out, kept_out, percentile(times, 0.5),
              percentile(times, 0.99), times.empty() ? -1 : times.back(), resent, overflows);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds measure(argc > 1 ? std::atoi(argv[1]) : 20);
  std::printf(
      "qel-terminal-desktop: the owner's GET /api/sessions on a fresh connection while other "
      "accounts flood silent upgrades (one every %lld ms each), %lld s a row; %u cores, load "
      "average %s\n",
      static_cast<long long>(FLOOD_EVERY.count()), static_cast<long long>(measure.count()),
      std::thread::hardware_concurrency(), load_average().c_str());
  std::printf("%8s %9s %8s %9s %6s %8s %8s %9s %7s %10s\n", "accounts", "upgrades", "refused",
              "requests", ">5 s", "p50 ms", "p99 ms", "worst ms", "resent", "overflows");
  for (std::size_t accounts : {0, 1, 5, 12}) row(accounts, measure);
  std::printf("load average at the end %s\n", load_average().c_str());
}
