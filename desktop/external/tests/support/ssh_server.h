#pragma once
// An OpenSSH server of the test's own on 127.0.0.1 (`sshd -D -e -f <config>`, own host key and
// authorized key, no PAM), and what tunnel tests need around it: a free loopback port, the
// ssh_config naming an alias for it, the launcher that shows that config to a service, and
// the service's ssh children.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qel::desktop::external_test {

// A loopback TCP port that was free a moment ago.
int free_port();

class SshServer {
 public:
  // Keys and configuration go into `folder`.
  explicit SshServer(const std::filesystem::path& folder);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Writes <folder>/ssh_config with `alias` reaching this server as root with the user key.
  std::filesystem::path write_client_config(const std::string& alias) const;

 private:
  std::filesystem::path folder_;
  int port_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// ssh reads its user configuration from the passwd home, not $HOME: the words that run a
// program in a private mount namespace with `ssh_config` bound over /etc/ssh/ssh_config.
std::vector<std::string> ssh_config_launcher(const std::filesystem::path& ssh_config);

// The running (not zombie) /usr/bin/ssh children of `parent`, with their command lines. The
// service's other children (the resource monitor) are left out.
std::vector<std::pair<pid_t, std::vector<std::string>>> ssh_children_of(pid_t parent);

// The process is gone or a zombie.
bool gone(pid_t pid);

}  // namespace qel::desktop::external_test
