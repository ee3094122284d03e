#include "desktop/http/tests/support/foreign_upgrade_flood.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace qel::desktop::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto KEEP_OPEN = std::chrono::seconds(6);

int open_upgrade(const sockaddr_in& to, const sockaddr_in& source, const std::string& request) {
  int fd = open_connection(to, source, false);
  if (fd < 0) return -1;
  pollfd entry{fd, POLLOUT, 0};
  if (::poll(&entry, 1, 1000) != 1 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                                          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Looks at the answer without taking it, then closes.
void tally_and_close(int fd, ForeignUpgradeFlood::Tally& tally) {
  char status[12];
  const ssize_t got = ::recv(fd, status, sizeof status, MSG_PEEK | MSG_DONTWAIT);
  if (got == sizeof status) {
    if (std::memcmp(status, "HTTP/1.1 101", sizeof status) == 0) ++tally.upgraded;
    if (std::memcmp(status, "HTTP/1.1 503", sizeof status) == 0) ++tally.refused;
  } else if (got == 0 || (got < 0 && errno != EAGAIN)) {
    ++tally.closed;
  }
  ::close(fd);
}

// In the child.
[[noreturn]] void flood(const sockaddr_in& to, const sockaddr_in& source,
                        const std::string& request, Clock::time_point end,
                        std::chrono::milliseconds open_every, std::vector<int>& ring, int report) {
  ForeignUpgradeFlood::Tally tally;
  std::size_t next = 0;
  while (Clock::now() < end) {
    int& slot = ring[next++ % ring.size()];
    if (slot >= 0) tally_and_close(slot, tally);
    slot = open_upgrade(to, source, request);
    if (slot >= 0) ++tally.opened;
    timespec pause{0, std::chrono::nanoseconds(open_every).count()};
    ::nanosleep(&pause, nullptr);
  }
  for (int fd : ring) {
    if (fd >= 0) tally_and_close(fd, tally);
  }
  (void)!::write(report, &tally, sizeof tally);
  ::_exit(0);
}

}  // namespace

ForeignUpgradeFlood::ForeignUpgradeFlood(const PeerOrigin& origin, const std::string& address,
                                         int port, const std::string& request,
                                         std::chrono::seconds duration,
                                         std::chrono::milliseconds open_every) {
  std::vector<int> ring(KEEP_OPEN / open_every, -1);
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  if (descriptors.rlim_cur < ring.size() + 64) return;
  const sockaddr_in to = ipv4_address(address, port);
  const sockaddr_in source = ipv4_address(origin.source);
  child_ = std::make_unique<ForeignChild>(origin, [&](int report) {
    flood(to, source, request, Clock::now() + duration, open_every, ring, report);
  });
}

ForeignUpgradeFlood::Tally ForeignUpgradeFlood::wait() {
  Tally tally;
  if (!started()) return tally;
  if (::read(child_->report(), &tally, sizeof tally) != sizeof tally) tally = {};
  child_->wait();
  return tally;
}

}  // namespace qel::desktop::testing
