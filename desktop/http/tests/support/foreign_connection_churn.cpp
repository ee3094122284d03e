#include "desktop/http/tests/support/foreign_connection_churn.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace qel::desktop::testing {
namespace {

constexpr std::size_t IN_FLIGHT = 512;

// In the child: ends when `stop` reads the end of its pipe, with its tally on `report`.
[[noreturn]] void churn(const sockaddr_in& to, int stop, std::vector<epoll_event>& events,
                        int report) {
  ForeignConnectionChurn::Tally tally;
  const sockaddr_in any_source{};
  int poller = poller_watching(stop);
  if (poller < 0) ::_exit(1);
  std::size_t in_flight = 0;
  for (bool stopping = false; !stopping;) {
    // A connect the system refuses now (no free port yet) is tried again after the wait.
    while (in_flight < IN_FLIGHT) {
      int fd = open_connection(to, any_source, false);
      if (fd < 0) break;
      epoll_event watch{};
      watch.events = EPOLLOUT | EPOLLRDHUP;
      watch.data.fd = fd;
      ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &watch);
      ++tally.opened;
      ++in_flight;
    }
    int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 10);
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      if (event.data.fd == stop) {
        stopping = true;
        continue;
      }
      // Connected, refused or reset: dropped all the same.
      if ((event.events & (EPOLLERR | EPOLLHUP)) == 0) ++tally.connected;
      ::close(event.data.fd);
      --in_flight;
    }
  }
  (void)!::write(report, &tally, sizeof tally);
  ::_exit(0);
}

}  // namespace

ForeignConnectionChurn::ForeignConnectionChurn(const PeerOrigin& origin, const std::string& address,
                                               int port) {
  const sockaddr_in to = ipv4_address(address, port);
  std::vector<epoll_event> events(IN_FLIGHT + 1);
  child_ = std::make_unique<StoppableForeignChild>(
      origin, [&](int report, int stop) { churn(to, stop, events, report); }, IN_FLIGHT + 64);
}

ForeignConnectionChurn::Tally ForeignConnectionChurn::stop() {
  Tally tally;
  if (!started()) return tally;
  child_->stop();
  if (::read(child_->report(), &tally, sizeof tally) != sizeof tally) tally = {};
  child_->wait();
  return tally;
}

}  // namespace qel::desktop::testing
