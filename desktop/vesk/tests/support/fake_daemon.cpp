/*
 * Runs two loopback servers for the tests, one on a thread of the test process and one in a forked
 * child under another user. FakeDaemon's thread takes one connection at a time, reads the request,
 * stores it under the mutex and answers by its mode, until the destructor sets `stopping_` and
 * joins it. ForeignDaemon's child reports its port through a pipe, so the constructor returns once
 * the child listens or has failed.
 */
#include "desktop/vesk/tests/support/fake_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qel::desktop::vesk_test {
namespace {

// The port is left at 0 in the address, so the kernel picks a free one and getsockname reports it.
// `port` is written on success only.
int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The head and as much body as Content-Length says, waiting at most 2 s for each piece.
std::string read_request(int connection) {
  std::string request;
  char buffer[65'536];
  // Unknown until the blank line has arrived; the largest value keeps the loop reading until then.
  std::size_t wanted = std::string::npos;
  while (request.size() < wanted) {
    pollfd readable{connection, POLLIN, 0};
    // A time-out, an error or a closed connection ends the loop, and what has come so far is
    // returned, possibly nothing.
    if (::poll(&readable, 1, 2000) != 1) break;
    ssize_t count = ::read(connection, buffer, sizeof buffer);
    if (count <= 0) break;
    request.append(buffer, static_cast<std::size_t>(count));
    std::size_t end = request.find("\r\n\r\n");
    if (end != std::string::npos && wanted == std::string::npos) {
      std::size_t length = 0;
      std::size_t at = request.find("Content-Length: ");
      // The number starts 16 characters on, after the header's name, colon and space, and strtoul
      // stops at the line's end. A match inside the body is ignored.
      if (at != std::string::npos && at < end) length = std::strtoul(&request[at + 16], nullptr, 10);
      wanted = end + 4 + length;
    }
  }
  return request;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A client may close before the whole reply is written, as with a huge one; MSG_NOSIGNAL makes
    // that an error here, where SIGPIPE would end the test process.
    ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return;
    sent += static_cast<std::size_t>(count);
  }
}

}  // namespace

FakeDaemon::FakeDaemon(Mode mode, int status, std::string body)
    : mode_(mode), status_(status), body_(std::move(body)) {
  // Listening starts before the thread does, so port() is valid once the constructor returns and
  // early clients wait in the backlog.
  listener_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  stopping_ = true;
  // Joined before the listener closes, so the thread never polls a descriptor number that has been
  // closed.
  thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::vector<std::string> FakeDaemon::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeDaemon::serve() {
  std::vector<int> held;  // silent mode keeps its connections open
  while (!stopping_ && listener_ >= 0) {
    pollfd ready{listener_, POLLIN, 0};
    // Wakes every 50 ms without a client so that `stopping_` is noticed.
    if (::poll(&ready, 1, 50) != 1) continue;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Counted before the request is read, so connections() can run ahead of requests().
    ++connections_;
    answer(connection);
    // Closing here would look like the end of a reply; held open, the client has to run into its
    // read time-out.
    if (mode_ == Mode::silent) {
      held.push_back(connection);
    } else {
      ::close(connection);
    }
  }
  for (int fd : held) ::close(fd);
}

void FakeDaemon::answer(int connection) {
  std::string request = read_request(connection);
  {
    // Recorded before answering, so a client that has its reply finds its request in requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  auto head = [&](const std::string& status, std::size_t length) {
    return "HTTP/1.1 " + status + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  };
  switch (mode_) {
    case Mode::answer:
      write_all(connection, head(std::to_string(status_), body_.size()) + body_);
      break;
    case Mode::bad_status:
      write_all(connection, head("abc", body_.size()) + body_);
      break;
    case Mode::no_blank_line:
      write_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n");
      break;
    case Mode::huge: {
      // The body is longer than REPLY_LIMIT (4'194'304), so the client stops inside the string and
      // is left with unclosed JSON.
      std::string body = "{\"pad\":\"" + std::string(4'200'000, 'x') + "\"}";
      write_all(connection, head("200", body.size()) + body);
      break;
    }
    case Mode::close_silently:
    case Mode::silent:
      break;
  }
}

ForeignDaemon::ForeignDaemon() {
  // Changing user needs root; without it `pid_` stays -1 and ready() is false.
  if (::geteuid() != 0) return;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  // The child gives up its group first, since it could no longer do so after setuid. It leaves by
  // _exit or a kill, so the test program's exit handlers do not run twice.
  if (pid == 0) {
    // A socket belongs to the user that created it, and accepted sockets to the listener's.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int port = 0;
    int listener = listen_loopback(port);
    if (listener < 0) ::_exit(2);
    (void)!::write(pipe_fds[1], &port, sizeof port);
    for (;;) {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // Answers without reading the request.
      write_all(connection, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
      ::close(connection);
    }
  }
  ::close(pipe_fds[1]);
  int port = 0;
  // The parent has closed its own write end, so a child that exits early gives end of file here
  // instead of an endless wait.
  if (pid > 0 && ::read(pipe_fds[0], &port, sizeof port) == sizeof port) {
    pid_ = pid;
    port_ = port;
  } else if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(pipe_fds[0]);
}

ForeignDaemon::~ForeignDaemon() {
  // Without the guard, kill(-1) would signal every process the caller may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace qel::desktop::vesk_test
