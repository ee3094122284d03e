// The owner's GET /api/sessions, each on a fresh connection as a page opens them, while other
// accounts press on the service: no, one, five and twelve accounts that flood silent upgrades
// (one every 20 ms each, each held longer than the service waits for a first message), as the
// descriptor tests do, and one account that opens connections as fast as it can and drops each
// at once, against a service without socket diagnostics among many rows of the kernel's socket
// tables (other programs' connections), as the churn test does. For each: the owner's p50, p99
// and worst time, how many of its connections the kernel had to send something again for (a
// handshake that a full listener queue dropped, answered after a retry a second or more later),
// and the listen overflows the kernel counted meanwhile; "no 200" counts its requests that got
// no 200 within 5 s, "reset" those of them that the service refused or reset. Needs root.
//
// One service per row. With an older build's service program, every case runs on both, the
// older first in one case and second in the next, so that both meet the same machine.
//   owner_under_floods [SECONDS_PER_ROW [OLD_SERVICE_PROGRAM [CASE...]]]
//   (default 20 s; cases: quiet, 1, 5, 12 (accounts flooding), churn; default all)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/desktop/table_rows.h"
#include "desktop/http/tests/support/foreign_connection_churn.h"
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
// Long enough for the churn's own closed ends to fill the tables before the owner is timed.
constexpr auto CHURN_RAMP = std::chrono::seconds(3);
// Other programs' connections in the tables, as the churn figures of the tests were taken among;
// QEL_FLOODS_ROWS sets another number.
std::size_t churn_among_rows() {
  const char* rows = std::getenv("QEL_FLOODS_ROWS");
  return rows ? std::strtoul(rows, nullptr, 10) : 40'000;
}
const std::string DOORBELL = "/api/sessions/0123456789abcdef0123456789abcdef/doorbell";

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string one_minute_load() {
  std::ifstream file("/proc/loadavg");
  std::string one;
  file >> one;
  return one;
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

// A service program to measure: this build's, or an older one run in its place.
struct Build {
  std::string name;
  std::optional<std::string> program;  // none: this build's
};

struct Case {
  std::string name;
  std::size_t flooding_accounts = 0;
  bool churn = false;
  // The tests' descriptor limits: the floods' (16,384) and the test command's (20,000).
  std::size_t descriptors = 16'384;
};

// The words that start the service as `build_` and `case_` want it: its descriptor limit, no
// socket diagnostics for the churn, and an older program in place of this build's.
std::vector<std::string> launcher(const Build& build, const Case& pressure) {
  std::vector<std::string> words = {"prlimit", "--nofile=" + std::to_string(pressure.descriptors)};
  if (pressure.churn) {
    words.push_back(
        (std::filesystem::path(QEL_BIN_DIR) / "qel_without_socket_diagnostics").string());
  }
  if (build.program) {
    // The harness names this build's program next: the shell drops it and runs the older one.
    words.insert(words.end(), {"sh", "-c", R"(shift; exec "$0" "$@")", *build.program});
  }
  return words;
}

struct Request {
  double ms = -1;  // negative: no 200 within 5 s
  bool resent = false;
  bool reset = false;  // refused or reset by the service
};

// One GET /api/sessions on a fresh connection, timed from the connect to the reply's head.
Request owner_request(const ServiceProcess& service) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(5);
  Request request;
  const int fd = open_connection(ipv4_address("127.0.0.1", service.port()), sockaddr_in{}, true);
  if (fd < 0) {
    request.reset = errno == ECONNRESET || errno == ECONNREFUSED;
    return request;
  }
  const std::string text = request_text(service, "GET", "/api/sessions");
  std::string head;
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      char bytes[4096];
      const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
      request.reset = got < 0 && errno == ECONNRESET;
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

double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return -1;
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

// What the other accounts press on with while the owner is timed; they end with it.
class Pressure {
 public:
  Pressure(const Case& pressure, const ServiceProcess& service, std::chrono::seconds measure) {
    const std::string upgrade = "GET " + DOORBELL + " HTTP/1.1\r\nHost: " + service.host() +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    const auto flood_time = measure + FILL_TIME + std::chrono::seconds(1);
    const std::size_t threads_before = thread_count(service.pid());
    for (std::size_t i = 0; i < pressure.flooding_accounts; ++i) {
      const PeerOrigin origin{.account = static_cast<uid_t>(65534 - i)};
      floods_.push_back(std::make_unique<ForeignUpgradeFlood>(origin, "127.0.0.1", service.port(),
                                                              upgrade, flood_time, FLOOD_EVERY));
      if (!floods_.back()->started()) fail("another account's flood did not start");
    }
    if (pressure.churn) {
      churn_ = std::make_unique<ForeignConnectionChurn>(PeerOrigin{.account = 65534}, "127.0.0.1",
                                                        service.port());
      if (!churn_->started()) fail("another account's churn did not start");
      std::this_thread::sleep_for(CHURN_RAMP);
    }
    // The floods hold the places they may take before the owner is timed.
    const std::size_t full =
        threads_before +
        std::min(pressure.flooding_accounts * UNPROVEN_SOCKET_LIMIT, UNPROVEN_SOCKETS_OF_OTHERS);
    for (const auto give_up = Clock::now() + FILL_TIME;
         thread_count(service.pid()) < full && Clock::now() < give_up;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Ends it: the others' connections that the service took (the floods' upgrades answered, the
  // churn's connections), and those of them it refused (503) where that is told.
  std::pair<std::size_t, std::size_t> end() {
    std::size_t taken = 0, refused = 0;
    for (auto& flood : floods_) {
      const ForeignUpgradeFlood::Tally tally = flood->wait();
      taken += tally.opened;
      refused += tally.refused;
    }
    if (churn_) taken += churn_->stop().connected;
    return {taken, refused};
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "%s (root is needed)\n", what);
    std::exit(1);
  }
  std::vector<std::unique_ptr<ForeignUpgradeFlood>> floods_;
  std::unique_ptr<ForeignConnectionChurn> churn_;
};

void row(const Build& build, const Case& pressure, std::chrono::seconds measure) {
  ServiceFiles files;
  std::vector<std::string> options = files.base_options();
  options.insert(options.end(), {"--listen", "127.0.0.1:0"});
  ServiceProcess service(options, launcher(build, pressure));
  if (!service.wait_ready()) {
    std::fprintf(stderr, "the service did not start: %s\n", service.err().c_str());
    std::exit(1);
  }
  (void)owner_request(service);
  Pressure others(pressure, service, measure);
  const long overflows_before = listen_overflows();
  std::vector<double> times;
  std::size_t kept_out = 0, reset = 0, resent = 0;
  for (const auto end = Clock::now() + measure; Clock::now() < end;) {
    const Request request = owner_request(service);
    if (request.ms < 0) {
      ++kept_out;
    } else {
      times.push_back(request.ms);
    }
    if (request.reset) ++reset;
    if (request.resent) ++resent;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const long overflows = listen_overflows() - overflows_before;
  const std::size_t rows = tcp_table_rows();
  const auto [taken, refused] = others.end();
  std::sort(times.begin(), times.end());
  std::printf("%-6s %-8s %9zu %8zu %7zu %9zu %7zu %6zu %8.1f %8.1f %9.1f %7zu %10ld %6s\n",
              build.name.c_str(), pressure.name.c_str(), taken, refused, rows,
              times.size() + kept_out, kept_out, reset, percentile(times, 0.5),
              percentile(times, 0.99), times.empty() ? -1 : times.back(), resent, overflows,
              one_minute_load().c_str());
  std::fflush(stdout);
}

std::vector<Case> cases_named(const std::vector<std::string>& names) {
  const std::vector<Case> all = {{.name = "quiet"},
                                 {.name = "1", .flooding_accounts = 1},
                                 {.name = "5", .flooding_accounts = 5},
                                 {.name = "12", .flooding_accounts = 12},
                                 {.name = "churn", .churn = true, .descriptors = 20'000}};
  if (names.empty()) return all;
  std::vector<Case> chosen;
  for (const std::string& name : names) {
    auto found =
        std::find_if(all.begin(), all.end(), [&](const Case& c) { return c.name == name; });
    if (found == all.end()) {
      std::fprintf(stderr, "no case %s\n", name.c_str());
      std::exit(2);
    }
    chosen.push_back(*found);
  }
  return chosen;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds measure(argc > 1 ? std::atoi(argv[1]) : 20);
  std::vector<Build> builds = {{.name = "new"}};
  if (argc > 2 && argv[2][0] != '\0')
    builds.insert(builds.begin(), {.name = "old", .program = argv[2]});
  const std::vector<Case> cases = cases_named({argv + std::min(argc, 3), argv + argc});
  std::printf(
      "qel-terminal-desktop: the owner's GET /api/sessions on a fresh connection, one every 10 ms, "
      "while other accounts flood silent upgrades (one every %lld ms each; case = how many "
      "accounts) or one account churns connections against a service without socket diagnostics "
      "among %zu rows of other programs' connections (case churn); %lld s a row; %u cores, load "
      "average %s\n",
      static_cast<long long>(FLOOD_EVERY.count()), churn_among_rows(),
      static_cast<long long>(measure.count()), std::thread::hardware_concurrency(),
      load_average().c_str());
  std::printf("%-6s %-8s %9s %8s %7s %9s %7s %6s %8s %8s %9s %7s %10s %6s\n", "build", "case",
              "others", "refused", "rows", "requests", "no 200", "reset", "p50 ms", "p99 ms",
              "worst ms", "resent", "overflows", "load");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::unique_ptr<TableRows> rows;
    if (cases[i].churn) {
      rows = std::make_unique<TableRows>(churn_among_rows());
      if (!rows->wait_filled()) {
        std::fprintf(stderr, "the tables could not be filled\n");
        return 1;
      }
    }
    // Old first in one case, new first in the next.
    for (std::size_t b = 0; b < builds.size(); ++b) {
      row(builds[(b + i) % builds.size()], cases[i], measure);
    }
  }
  std::printf("load average at the end %s\n", load_average().c_str());
}
