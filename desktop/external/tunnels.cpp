/*
 * Builds the ssh command line for a port forward and restarts it whenever it exits.
 * supervise_tunnels gives each host with an alias a thread running supervise, which reaches clock,
 * sleep and processes only through a TunnelWorld. The real world forks, and become_tunnel clears
 * inherited signal and descriptor state in the child before exec.
 */
#include "desktop/external/tunnels.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace qel::desktop::external {
namespace {

constexpr std::chrono::seconds FIRST_DELAY{1};
constexpr std::chrono::seconds LONGEST_DELAY{30};
constexpr std::chrono::seconds LONG_RUN{60};  // more than this many whole seconds

// Between fork and exec only async-signal-safe calls: everything is prepared before.
[[noreturn]] void become_tunnel(char* const* argv, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the supervisor's thread ended before prctl
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // exec would keep ignored signals ignored and blocked ones blocked, so both are reset. Results
  // are not checked: SIGKILL and SIGSTOP cannot be changed.
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) ::_exit(127);
  // If `null` is itself 0, 1 or 2, dup2 onto itself changes nothing; a higher one is closed by
  // close_range with everything else from 3 up.
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  ::execv(argv[0], argv);
  ::_exit(127);
}

class RealTunnelWorld : public TunnelWorld {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::seconds delay) override { std::this_thread::sleep_for(delay); }
  bool run(const std::vector<std::string>& argv) override {
    std::vector<char*> pointers;
    for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    // Needs a non-empty argv. An exec that fails after this check shows up as exit code 127, and
    // run still returns true.
    if (::access(pointers[0], X_OK) != 0) return false;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) become_tunnel(pointers.data(), parent);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
  }
};

}  // namespace

// BatchMode prevents prompts nobody could answer. ExitOnForwardFailure turns an occupied port into
// an exit, which supervise retries. Three unanswered probes 15 s apart end a dead connection after
// about 45 s.
std::vector<std::string> ssh_arguments(const std::string& alias, const std::string& forward) {
  return {"-N",
          "-T",
          "-o", "BatchMode=yes",
          "-o", "ControlMaster=no",
          "-o", "ControlPath=none",
          "-o", "ExitOnForwardFailure=yes",
          "-o", "ConnectTimeout=10",
          "-o", "ServerAliveInterval=15",
          "-o", "ServerAliveCountMax=3",
          "-L", forward,
          alias};
}

std::string forward_specification(const Host& host) {
  return "127.0.0.1:" + std::to_string(url_port(host.url)) + ":127.0.0.1:" +
         std::to_string(host.remote_port);
}

TunnelWorld& real_tunnel_world() {
  static RealTunnelWorld world;
  return world;
}

void supervise(TunnelWorld& world, const std::string& program, const std::string& alias,
               const std::string& forward, std::optional<int> runs) {
  std::vector<std::string> argv{program};
  for (auto& argument : ssh_arguments(alias, forward)) argv.push_back(std::move(argument));
  std::chrono::seconds delay = FIRST_DELAY;
  for (int run = 0; !runs || run < *runs; ++run) {
    const auto started = world.now();
    world.run(argv);
    // The cast truncates: 60.9 s counts as 60 and keeps the back-off, 61 s resets it.
    const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(world.now() - started);
    if (lasted > LONG_RUN) delay = FIRST_DELAY;
    world.sleep(delay);
    // The waits go 1, 2, 4, 8, 16, then 30, as 32 is capped. A failed start backs off in the same
    // way, because run's result is not used.
    delay = std::min(delay * 2, LONGEST_DELAY);
  }
}

void supervise_tunnels(const std::vector<Host>& hosts) {
  for (const Host& host : hosts) {
    if (!host.ssh_alias) continue;
    // The thread never ends, so the death signal its children asked for comes only when the
    // whole process goes.
    std::thread([alias = *host.ssh_alias, forward = forward_specification(host)] {
      // Alias and forward are captured by value because this thread outlives `hosts`.
      supervise(real_tunnel_world(), SSH_PROGRAM, alias, forward);
    }).detach();
  }
}

}  // namespace qel::desktop::external
