// Real tunnels: the service runs /usr/bin/ssh against an sshd of the test's own on loopback.
// ssh reads its user configuration from the passwd home, not $HOME, so the service runs in a
// private mount namespace with the test's ssh_config bound over /etc/ssh/ssh_config.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/external/tests/support/fake_terminal_service.h"
#include "desktop/external/tests/support/ssh_server.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::external_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

json catalog(testing::ServiceProcess& service) {
  auto reply = testing::exchange(service.port(),
                                 testing::request_text(service, "GET", "/api/external"), 60s);
  return json::parse(reply.body, nullptr, false);
}

// Whether the catalog shows the host in `state` within the time.
bool wait_state(testing::ServiceProcess& service, const std::string& state,
                std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto value = catalog(service);
    if (value.is_object() && value["hosts"][0]["state"] == state) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool wait_connected(testing::ServiceProcess& service, std::chrono::seconds limit = 60s) {
  return wait_state(service, "connected", limit);
}

TEST(ExternalTunnel, TheServiceKeepsAnSshForwardToTheHostAndTakesItDownWithIt) {
  testing::ServiceFiles files;
  const fs::path folder = files.root.path();
  SshServer sshd(folder);
  ASSERT_TRUE(sshd.ok());
  FakeTerminalService host;  // on the far side of the tunnel
  const int local_port = free_port();
  const fs::path ssh_config = sshd.write_client_config("tunnel-test");
  json hosts = json::array({{{"id", "external-tunnel"},
                             {"name", "Tunnel"},
                             {"url", "http://127.0.0.1:" + std::to_string(local_port)},
                             {"token", host.token()},
                             {"ssh_alias", "tunnel-test"},
                             {"remote_port", host.port()}}});
  testing::write_file(files.state_dir / "external-hosts.json", hosts.dump(), 0600);
  testing::ServiceProcess service(files.base_options(), ssh_config_launcher(ssh_config));
  ASSERT_TRUE(service.wait_ready());

  // The child is the OpenSSH client with exactly its arguments.
  std::vector<std::pair<pid_t, std::vector<std::string>>> ssh;
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       ssh.empty() && std::chrono::steady_clock::now() < give_up;) {
    ssh = ssh_children_of(service.pid());
    if (ssh.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(ssh.size(), 1u);
  const std::string forward =
      "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(host.port());
  EXPECT_EQ(ssh[0].second,
            (std::vector<std::string>{"/usr/bin/ssh", "-N", "-T", "-o", "BatchMode=yes", "-o",
                                      "ControlMaster=no", "-o", "ControlPath=none", "-o",
                                      "ExitOnForwardFailure=yes", "-o", "ConnectTimeout=10", "-o",
                                      "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3",
                                      "-L", forward, "tunnel-test"}));
  // Its descriptors: the null device on 0, 1 and 2 and nothing of the service's.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(ssh[0].first) + "/fd")) {
    const int number = std::stoi(fd.path().filename());
    if (number <= 2) {
      EXPECT_EQ(fs::read_symlink(fd.path()), "/dev/null");
    }
  }

  ASSERT_TRUE(wait_connected(service));
  EXPECT_GE(host.count("GET", "/sessions"), 1u);

  // A killed ssh is started again after its wait, and the forward comes back.
  // The service waits a second at least before the next ssh: the host is offline meanwhile.
  ::kill(ssh[0].first, SIGKILL);
  EXPECT_TRUE(wait_state(service, "offline"));
  ASSERT_TRUE(wait_connected(service));
  auto again = ssh_children_of(service.pid());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].first, ssh[0].first);

  service.signal(SIGTERM);
  service.wait_exit();
  bool ended = false;
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       !ended && std::chrono::steady_clock::now() < give_up;) {
    ended = gone(again[0].first);
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qel::desktop::external_test
