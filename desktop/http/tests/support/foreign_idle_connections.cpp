#include "desktop/http/tests/support/foreign_idle_connections.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace qel::desktop::testing {
namespace {

using Clock = std::chrono::steady_clock;

// In the child. Reports "f" once it has opened `count` ("n" at the end when it never had), then
// its tally; ends when `stop` can be read. `open` has room for every descriptor it may open.
[[noreturn]] void hold(const sockaddr_in& to, std::size_t count,
                       std::chrono::milliseconds open_every, const std::string& unread_requests,
                       std::chrono::milliseconds read_every, int stop,
                       std::vector<epoll_event>& events, std::vector<char>& open, int report) {
  ForeignIdleConnections::Tally tally;
  const sockaddr_in any_source{};
  int poller = poller_watching(stop);
  if (poller < 0) ::_exit(1);
  const bool unread = !unread_requests.empty();
  auto open_one = [&] {
    int fd = open_connection(to, any_source, false, unread ? 1 : 0);
    if (fd < 0) return false;
    if (unread) {
      // Once connected (a connect the service's queue holds back is tried again later).
      pollfd connected{fd, POLLOUT, 0};
      if (::poll(&connected, 1, 1000) != 1 ||
          ::send(fd, unread_requests.data(), unread_requests.size(), MSG_NOSIGNAL) <= 0) {
        ::close(fd);
        return false;
      }
    }
    epoll_event watch{};
    // Replies left unread: only the connection's end counts.
    watch.events = unread ? EPOLLRDHUP : EPOLLIN | EPOLLRDHUP;
    watch.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &watch);
    open[static_cast<std::size_t>(fd)] = 1;
    ++tally.opened;
    return true;
  };
  std::size_t held = 0;
  auto close_one = [&](int fd) {
    ::close(fd);
    open[static_cast<std::size_t>(fd)] = 0;
    --held;
    ++tally.closed_by_service;
  };
  // What has come of each connection's replies; a connection that has ended is closed.
  auto read_what_came = [&] {
    char scratch[16 * 1024];
    for (std::size_t fd = 0; fd < open.size(); ++fd) {
      if (!open[fd]) continue;
      ssize_t got = 0;
      do {
        got = ::recv(static_cast<int>(fd), scratch, sizeof scratch, MSG_DONTWAIT);
      } while (got > 0);
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_one(static_cast<int>(fd));
    }
  };
  bool filled = false;
  auto next_open = Clock::now();
  auto next_read = Clock::now() + read_every;
  for (bool stopping = false; !stopping;) {
    // Opens what is missing (when paced, one if its time has come); a connect the system refuses
    // now is tried again after the wait.
    const bool paced = open_every.count() > 0;
    while (held < count && (!paced || Clock::now() >= next_open) && open_one()) {
      ++held;
      next_open = Clock::now() + open_every;
    }
    if (!filled && held == count) {
      filled = true;
      (void)!::write(report, "f", 1);
    }
    if (read_every.count() > 0 && Clock::now() >= next_read) {
      read_what_came();
      next_read = Clock::now() + read_every;
    }
    const int wait_ms = paced ? static_cast<int>(open_every.count()) : 50;
    int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), wait_ms);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == stop) {
        stopping = true;
        continue;
      }
      // The service sends nothing to an idle connection, and replies are not watched: any
      // event is its end.
      close_one(fd);
    }
  }
  if (!filled) (void)!::write(report, "n", 1);
  (void)!::write(report, &tally, sizeof tally);
  ::_exit(0);
}

}  // namespace

ForeignIdleConnections::ForeignIdleConnections(const PeerOrigin& origin, const std::string& address,
                                               int port, std::size_t count,
                                               std::chrono::milliseconds open_every,
                                               const std::string& unread_requests,
                                               std::chrono::milliseconds read_every) {
  const sockaddr_in to = ipv4_address(address, port);
  std::vector<epoll_event> events(1024);
  // Room for every connection.
  const rlim_t descriptors = count + 64;
  std::vector<char> open(descriptors);
  child_ = std::make_unique<StoppableForeignChild>(
      origin,
      [&](int report, int stop) {
        hold(to, count, open_every, unread_requests, read_every, stop, events, open, report);
      },
      descriptors);
}

bool ForeignIdleConnections::wait_filled(std::chrono::milliseconds timeout) {
  if (!started()) return false;
  if (filled_) return true;
  pollfd entry{child_->report(), POLLIN, 0};
  char mark = 0;
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) == 1 &&
      ::read(child_->report(), &mark, 1) == 1) {
    filled_ = mark == 'f';
  }
  return filled_;
}

ForeignIdleConnections::Tally ForeignIdleConnections::stop() {
  Tally tally;
  if (!started()) return tally;
  child_->stop();
  char mark = 0;
  if (!filled_ && ::read(child_->report(), &mark, 1) == 1) filled_ = mark == 'f';
  if (::read(child_->report(), &tally, sizeof tally) != sizeof tally) tally = {};
  child_->wait();
  return tally;
}

}  // namespace qel::desktop::testing
