#include "desktop/http/tests/support/foreign_child.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace qel::desktop::testing {

ForeignChild::ForeignChild(const PeerOrigin& origin, const std::function<void(int report)>& body,
                           rlim_t descriptors) {
  if (::geteuid() != 0) return;
  int space = -1;
  if (!origin.network_namespace.empty()) {
    space = ::open(origin.network_namespace.c_str(), O_RDONLY | O_CLOEXEC);
    if (space < 0) return;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    if (space >= 0) ::close(space);
    return;
  }
  const pid_t parent = ::getpid();
  const rlimit limit{descriptors, descriptors};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::close(pipe_fds[0]);
    if ((descriptors != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) || !become(origin, space)) {
      ::_exit(1);
    }
    // Ready: the test may count on the peer from here.
    (void)!::write(pipe_fds[1], "r", 1);
    body(pipe_fds[1]);
    ::_exit(0);
  }
  if (space >= 0) ::close(space);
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

void ForeignChild::wait() {
  if (pid_ <= 0) return;
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

ForeignChild::~ForeignChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (report_ >= 0) ::close(report_);
}

int poller_watching(int stop) {
  int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) return -1;
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.fd = stop;
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, stop, &watch) != 0) {
    ::close(poller);
    return -1;
  }
  return poller;
}

StoppableForeignChild::StoppableForeignChild(const PeerOrigin& origin,
                                             const std::function<void(int report, int stop)>& body,
                                             rlim_t descriptors) {
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  child_ = std::make_unique<ForeignChild>(
      origin,
      [&](int report) {
        ::close(stop_pipe[1]);
        body(report, stop_pipe[0]);
      },
      descriptors);
  ::close(stop_pipe[0]);
  stop_ = stop_pipe[1];
}

void StoppableForeignChild::stop() {
  if (stop_ < 0) return;
  // A byte, not only the pipe's end: children forked after this one hold its writing end too.
  (void)!::write(stop_, "s", 1);
  ::close(stop_);
  stop_ = -1;
}

StoppableForeignChild::~StoppableForeignChild() {
  child_.reset();
  stop();
}

}  // namespace qel::desktop::testing
