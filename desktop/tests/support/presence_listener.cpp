/*
 * Unix socket servers that stand in for a peer: one that records what it is sent, one that never
 * accepts, and one that runs as another user. The recording one reads on its own thread into a
 * buffer under a mutex, from which the test takes finished lines. The foreign one is a forked
 * child that copies its input to a file.
 */
#include "desktop/tests/support/presence_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qel::desktop::presence_test {
namespace {

int listen_at(const std::filesystem::path& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  // A socket file left at the path would make bind fail, hence the unlink before it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

LineListener::LineListener(const std::filesystem::path& path) {
  // Listening starts before the thread does, so clients can connect as soon as the constructor
  // returns.
  listener_ = listen_at(path, 128);
  thread_ = std::thread([this] { serve(); });
}

LineListener::~LineListener() {
  stopping_ = true;
  // Joined before the listener is closed, so the thread never polls a closed descriptor.
  thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void LineListener::serve() {
  while (!stopping_ && listener_ >= 0) {
    pollfd ready{listener_, POLLIN, 0};
    // The short timeout lets the loop notice `stopping_` within about 50 ms while idle.
    if (::poll(&ready, 1, 50) != 1) continue;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    char buffer[4096];
    for (;;) {
      pollfd readable{connection, POLLIN, 0};
      // Connections are served one at a time; one that stays silent for 2 seconds is dropped so
      // that the next gets its turn.
      if (::poll(&readable, 1, 2000) != 1) break;
      ssize_t count = ::read(connection, buffer, sizeof buffer);
      if (count <= 0) break;
      std::lock_guard lock(mutex_);
      received_.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(connection);
  }
}

std::vector<std::string> LineListener::lines() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  std::size_t at = 0;
  // Text after the last newline is left out: "a\nb" gives just "a" until b's newline arrives.
  for (std::size_t end; (end = received_.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(received_.substr(at, end - at));
  }
  return out;
}

std::vector<std::string> LineListener::wait_lines(std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (lines().size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After 5 seconds this may be fewer lines than asked for, so callers must check the count.
  return lines();
}

StalledListener::StalledListener(const std::filesystem::path& path) {
  // Nothing accepts here, so once the tiny queue is full a blocking connect hangs.
  listener_ = listen_at(path, 0);
}

StalledListener::~StalledListener() {
  if (listener_ >= 0) ::close(listener_);
}

ForeignListener::ForeignListener(const std::filesystem::path& path,
                                 const std::filesystem::path& record) {
  if (::geteuid() != 0) return;
  // Opened while still root; the child writes through the inherited descriptor, whatever user
  // 65534 may open itself.
  int out = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The credentials a client sees are those of the process that called listen().
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
      ::_exit(2);
    }
    (void)!::write(pipe_fds[1], "r", 1);
    for (;;) {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      char buffer[4096];
      ssize_t count;
      while ((count = ::read(connection, buffer, sizeof buffer)) > 0) {
        (void)!::write(out, buffer, static_cast<std::size_t>(count));
      }
      ::close(connection);
    }
  }
  ::close(pipe_fds[1]);
  ::close(out);
  char ready = 0;
  // Waits for the child's byte, sent once it listens. If the child exits early, the read ends with
  // 0, because the parent has closed its own write end.
  if (pid > 0 && ::read(pipe_fds[0], &ready, 1) == 1) pid_ = pid;
  else if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(pipe_fds[0]);
}

ForeignListener::~ForeignListener() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace qel::desktop::presence_test
