// Real tunnels: the service runs /usr/bin/ssh against an sshd of the test's own on loopback.
// ssh reads its user configuration from the passwd home, not $HOME, so the service runs in a
// private mount namespace with the test's ssh_config bound over /etc/ssh/ssh_config.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/external/tests/support/fake_terminal_service.h"
#include "desktop/spawn.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::external_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool run_quietly(const std::vector<std::string>& argv) {
  auto child = spawn({.argv = argv,
                      .stdin_mode = Stdio::null,
                      .stdout_mode = Stdio::null,
                      .stderr_mode = Stdio::null});
  if (!child) return false;
  int status = wait_child(child->pid);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Processes whose parent is `parent`, with their command lines.
// The service's OpenSSH children; its other children (the resource monitor) are left out.
std::vector<std::pair<pid_t, std::vector<std::string>>> ssh_children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::vector<std::string>>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != parent || state == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::vector<std::string> words;
    std::string word;
    while (std::getline(cmdline, word, '\0')) words.push_back(word);
    if (words.empty() || words[0] != "/usr/bin/ssh") continue;
    found.emplace_back(std::stoi(name), words);
  }
  return found;
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

class SshServer {
 public:
  explicit SshServer(const fs::path& folder) : port_(free_port()) {
    fs::create_directories("/run/sshd");
    const fs::path host_key = folder / "host_key", user_key = folder / "user_key";
    ok_ = run_quietly({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key}) &&
          run_quietly({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", user_key});
    fs::copy_file(folder / "user_key.pub", folder / "authorized_keys");
    testing::write_file(folder / "sshd_config",
                        "Port " + std::to_string(port_) +
                            "\nListenAddress 127.0.0.1\nHostKey " + host_key.string() +
                            "\nAuthorizedKeysFile " + (folder / "authorized_keys").string() +
                            "\nUsePAM no\nStrictModes no\nPidFile none\n"
                            "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n");
    auto child = spawn({.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", folder / "sshd_config"},
                        .stdin_mode = Stdio::null,
                        .stdout_mode = Stdio::null,
                        .stderr_mode = Stdio::null});
    if (child) pid_ = child->pid;
    ok_ = ok_ && child;
  }
  ~SshServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_child(pid_);
    }
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

json catalog(testing::ServiceProcess& service) {
  auto reply = testing::exchange(service.port(),
                                 testing::request_text(service, "GET", "/api/external"), 15s);
  return json::parse(reply.body, nullptr, false);
}

bool wait_connected(testing::ServiceProcess& service, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto value = catalog(service);
    if (value.is_object() && value["hosts"][0]["state"] == "connected") return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

TEST(ExternalTunnel, TheServiceKeepsAnSshForwardToTheHostAndTakesItDownWithIt) {
  testing::ServiceFiles files;
  const fs::path folder = files.root.path();
  SshServer sshd(folder);
  ASSERT_TRUE(sshd.ok());
  FakeTerminalService host;  // on the far side of the tunnel
  const int local_port = free_port();
  testing::write_file(folder / "ssh_config",
                      "Host tunnel-test\n  HostName 127.0.0.1\n  Port " +
                          std::to_string(sshd.port()) + "\n  User " + "root" +
                          "\n  IdentityFile " + (folder / "user_key").string() +
                          "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n"
                          "  LogLevel ERROR\n",
                      0644);
  json hosts = json::array({{{"id", "external-tunnel"},
                             {"name", "Tunnel"},
                             {"url", "http://127.0.0.1:" + std::to_string(local_port)},
                             {"token", host.token()},
                             {"ssh_alias", "tunnel-test"},
                             {"remote_port", host.port()}}});
  testing::write_file(files.state_dir / "external-hosts.json", hosts.dump(), 0600);
  const std::string bind = "mount --bind '" + (folder / "ssh_config").string() +
                           "' /etc/ssh/ssh_config && exec \"$0\" \"$@\"";
  testing::ServiceProcess service(files.base_options(),
                                  {"/usr/bin/unshare", "--mount", "--propagation", "private",
                                   "/bin/sh", "-c", bind});
  ASSERT_TRUE(service.wait_ready());

  // The child is the OpenSSH client with exactly its arguments.
  std::vector<std::pair<pid_t, std::vector<std::string>>> ssh;
  for (int i = 0; i < 100 && ssh.empty(); ++i) {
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

  ASSERT_TRUE(wait_connected(service, 20s));
  EXPECT_GE(host.count("GET", "/sessions"), 1u);

  // A killed ssh is started again after its wait, and the forward comes back.
  ::kill(ssh[0].first, SIGKILL);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(catalog(service)["hosts"][0]["state"], "offline");
  ASSERT_TRUE(wait_connected(service, 20s));
  auto again = ssh_children_of(service.pid());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].first, ssh[0].first);

  service.signal(SIGTERM);
  service.wait_exit();
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = gone(again[0].first);
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qel::desktop::external_test
