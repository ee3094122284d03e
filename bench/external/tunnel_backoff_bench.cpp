// The tunnel supervisor's waits, measured on the real service, the real OpenSSH client and an
// sshd of the bench's own on loopback. The forward's local port is taken by a listener of the
// bench, so each ssh logs in, fails to bind and exits (ExitOnForwardFailure) in a fraction of
// a second. After eight such runs the port is freed: the ninth run holds the forward and is
// killed after 61.5 s, and the wait after it must be back to 1 s.
// Goal: waits of 1, 2, 4, 8, 16, 30, 30, 30 s, then 1 s, each within 0.3 s.
// Run: bench/external/run backoff   (about three and a half minutes; needs root for the mount
// namespace that shows the bench's ssh_config to the service)
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/external/figures.h"
#include "desktop/external/tests/support/fake_terminal_service.h"
#include "desktop/external/tests/support/ssh_server.h"
#include "desktop/tests/support/service_process.h"

using namespace qel::desktop;
using namespace external_test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qel::bench::load_average;
namespace fs = std::filesystem;

namespace {

// A listener on 127.0.0.1:port, so that nobody else can bind it.
int take_port(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Run {
  pid_t pid = 0;
  Clock::time_point started, ended;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  testing::ServiceFiles files;
  const fs::path folder = files.root.path();
  SshServer sshd(folder);
  if (!sshd.ok()) {
    std::fprintf(stderr, "sshd did not start\n");
    return 1;
  }
  FakeTerminalService host;
  const int local_port = free_port();
  int taken = take_port(local_port);
  if (taken < 0) {
    std::fprintf(stderr, "could not take the port\n");
    return 1;
  }
  const fs::path ssh_config = sshd.write_client_config("backoff-bench");
  json hosts = json::array({{{"id", "external-backoff"},
                             {"name", "Back-off"},
                             {"url", "http://127.0.0.1:" + std::to_string(local_port)},
                             {"token", host.token()},
                             {"ssh_alias", "backoff-bench"},
                             {"remote_port", host.port()}}});
  testing::write_file(files.state_dir / "external-hosts.json", hosts.dump(), 0600);
  testing::ServiceProcess service(files.base_options(), ssh_config_launcher(ssh_config));
  if (!service.wait_ready()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  std::printf("load at start %s\n", load_average().c_str());

  const std::vector<double> expected = {1, 2, 4, 8, 16, 30, 30, 30, 1};
  std::vector<Run> runs;
  std::set<pid_t> ended;
  bool killed = false;
  const auto deadline = Clock::now() + 300s;
  while (runs.size() < expected.size() + 1 && Clock::now() < deadline) {
    const auto now = Clock::now();
    if (!runs.empty() && runs.back().ended == Clock::time_point{} && gone(runs.back().pid)) {
      runs.back().ended = now;
      ended.insert(runs.back().pid);
      if (runs.size() == 8) {  // free the port during the wait before the ninth run
        ::close(taken);
        taken = -1;
      }
    }
    if (runs.empty() || runs.back().ended != Clock::time_point{}) {
      for (const auto& [pid, argv] : ssh_children_of(service.pid())) {
        if (!ended.contains(pid)) {
          runs.push_back({pid, now, {}});
          break;
        }
      }
    }
    if (runs.size() == 9 && !killed && runs.back().ended == Clock::time_point{} &&
        now - runs.back().started >= 61500ms) {
      ::kill(runs.back().pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(2ms);
  }
  service.signal(SIGTERM);
  service.wait_exit();
  if (runs.size() < expected.size() + 1) {
    std::fprintf(stderr, "only %zu ssh runs seen\n", runs.size());
    return 1;
  }
  std::printf("tunnel back-off, the local port taken for runs 1-8 (goal: each wait within 0.3 s)\n"
              "  run  lasted s   wait after s  expected s  off s\n");
  bool within = true;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double wait = seconds(runs[i + 1].started - runs[i].ended);
    const double off = wait - expected[i];
    within = within && std::fabs(off) <= 0.3;
    std::printf("  %3zu  %8.3f   %12.3f  %10.0f  %+.3f\n", i + 1,
                seconds(runs[i].ended - runs[i].started), wait, expected[i], off);
  }
  std::printf("  all within 0.3 s: %s   load at end %s\n", within ? "yes" : "NO",
              load_average().c_str());
  return within ? 0 : 2;
}
