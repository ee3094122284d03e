/*
 * Sets up an sshd for tunnel tests and inspects ssh processes. The SshServer constructor picks a
 * port, generates keys, writes the configuration and starts sshd as a child, which the destructor
 * terminates and reaps. write_client_config writes the matching client file, and
 * ssh_config_launcher builds the command prefix that makes a program see it. ssh_children_of and
 * gone read process state straight from /proc.
 */
#include "desktop/external/tests/support/ssh_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "desktop/process/spawn.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::external_test {
namespace {

namespace fs = std::filesystem;

// Waits for the command to finish; true only for a normal exit with status 0, so death by a signal
// counts as failure.
bool run_quietly(const std::vector<std::string>& argv) {
  auto child = spawn({.argv = argv,
                      .stdin_mode = Stdio::null,
                      .stdout_mode = Stdio::null,
                      .stderr_mode = Stdio::null});
  if (!child) return false;
  int status = wait_child(child->pid);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at 0, which makes the kernel choose one at bind; getsockname then reads the
  // choice back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

SshServer::SshServer(const fs::path& folder) : folder_(folder), port_(free_port()) {
  fs::create_directories("/run/sshd");
  const fs::path host_key = folder / "host_key", user_key = folder / "user_key";
  ok_ = run_quietly({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key}) &&
        run_quietly({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", user_key});
  fs::copy_file(folder / "user_key.pub", folder / "authorized_keys",
                fs::copy_options::overwrite_existing);
  // StrictModes is off because sshd would otherwise reject keys lying in a folder with loose
  // permissions.
  testing::write_file(folder / "sshd_config",
                      "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                          host_key.string() + "\nAuthorizedKeysFile " +
                          (folder / "authorized_keys").string() +
                          "\nUsePAM no\nStrictModes no\nPidFile none\n"
                          "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n");
  // -D keeps sshd in the foreground, so the child's pid is the server itself and the destructor's
  // signal reaches it.
  auto child = spawn({.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", folder / "sshd_config"},
                      .stdin_mode = Stdio::null,
                      .stdout_mode = Stdio::null,
                      .stderr_mode = Stdio::null});
  if (child) pid_ = child->pid;
  // True means that the keys were made and the process was spawned, not that sshd already accepts
  // connections.
  ok_ = ok_ && child;
}

SshServer::~SshServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait_child(pid_);
  }
}

fs::path SshServer::write_client_config(const std::string& alias) const {
  const fs::path config = folder_ / "ssh_config";
  testing::write_file(config,
                      "Host " + alias + "\n  HostName 127.0.0.1\n  Port " +
                          std::to_string(port_) + "\n  User root\n  IdentityFile " +
                          (folder_ / "user_key").string() +
                          "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n"
                          "  LogLevel ERROR\n",
                      0644);
  return config;
}

// The result is a prefix: append the program and its arguments. `sh -c` takes the first appended
// word as $0 and the rest as $@, so appending `prog x` ends in `exec prog x`. The path stands in
// single quotes and so must not contain one. Private propagation keeps the bind mount out of the
// caller's namespace.
std::vector<std::string> ssh_config_launcher(const fs::path& ssh_config) {
  const std::string bind =
      "mount --bind '" + ssh_config.string() + "' /etc/ssh/ssh_config && exec \"$0\" \"$@\"";
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", bind};
}

std::vector<std::pair<pid_t, std::vector<std::string>>> ssh_children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::vector<std::string>>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
    // last one: `42 (a) b) S 7` gives state S and parent 7.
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
    // A process may vanish during the scan; its files then read as empty and it is skipped.
    if (words.empty() || words[0] != "/usr/bin/ssh") continue;
    found.emplace_back(std::stoi(name), words);
  }
  return found;
}

// A stat file that cannot be read counts as gone. The state letter stands two characters after the
// last ')': in `42 (ssh) Z 7` that is index 9.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}  // namespace qel::desktop::external_test
