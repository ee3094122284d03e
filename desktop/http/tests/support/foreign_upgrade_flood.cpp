#include "desktop/http/tests/support/foreign_upgrade_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

namespace qel::desktop::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto OPEN_EVERY = std::chrono::milliseconds(2);
constexpr auto KEEP_OPEN = std::chrono::seconds(6);

int open_upgrade(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pollfd entry{fd, POLLOUT, 0};
  if ((::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
       errno != EINPROGRESS) ||
      ::poll(&entry, 1, 1000) != 1 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Looks at the answer without taking it, then closes.
void tally_and_close(int fd, ForeignUpgradeFlood::Tally& tally) {
  char status[12];
  if (::recv(fd, status, sizeof status, MSG_PEEK | MSG_DONTWAIT) == sizeof status) {
    if (std::memcmp(status, "HTTP/1.1 101", sizeof status) == 0) ++tally.upgraded;
    if (std::memcmp(status, "HTTP/1.1 503", sizeof status) == 0) ++tally.refused;
  }
  ::close(fd);
}

// The child: only system calls and memory set aside before the fork.
[[noreturn]] void flood(int port, const std::string& request, Clock::time_point end,
                        std::vector<int>& ring, int report) {
  ForeignUpgradeFlood::Tally tally;
  std::size_t next = 0;
  while (Clock::now() < end) {
    int& slot = ring[next++ % ring.size()];
    if (slot >= 0) tally_and_close(slot, tally);
    slot = open_upgrade(port, request);
    if (slot >= 0) ++tally.opened;
    timespec pause{0, std::chrono::nanoseconds(OPEN_EVERY).count()};
    ::nanosleep(&pause, nullptr);
  }
  for (int fd : ring) {
    if (fd >= 0) tally_and_close(fd, tally);
  }
  (void)!::write(report, &tally, sizeof tally);
  ::_exit(0);
}

}  // namespace

ForeignUpgradeFlood::ForeignUpgradeFlood(int port, const std::string& request,
                                         std::chrono::seconds duration) {
  if (::geteuid() != 0) return;
  std::vector<int> ring(KEEP_OPEN / OPEN_EVERY, -1);
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  if (descriptors.rlim_cur < ring.size() + 64) return;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    (void)!::write(pipe_fds[1], "r", 1);
    flood(port, request, Clock::now() + duration, ring, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  char ready = 0;
  if (pid > 0 && ::read(pipe_fds[0], &ready, 1) == 1) {
    pid_ = pid;
    report_ = pipe_fds[0];
    return;
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(pipe_fds[0]);
}

ForeignUpgradeFlood::Tally ForeignUpgradeFlood::wait() {
  Tally tally;
  if (pid_ <= 0) return tally;
  if (::read(report_, &tally, sizeof tally) != sizeof tally) tally = {};
  ::waitpid(pid_, nullptr, 0);
  ::close(report_);
  pid_ = -1;
  report_ = -1;
  return tally;
}

ForeignUpgradeFlood::~ForeignUpgradeFlood() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(report_);
}

}  // namespace qel::desktop::testing
