/*
 * Opens Unix stream sockets and turns failures into text. `connect_unix` and `listen_unix` both
 * build the address first, then hold the descriptor in an `Fd`, so that an early error return
 * closes it. Errors are worded by `os_message` from errno, which has to be read before another
 * call can change it.
 */
#include "session/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::session {
namespace {

Result<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs a zero byte after it, which the zeroed address supplies: with Linux's 108 bytes
  // a path of 107 still fits.
  if (path.size() >= sizeof(address.sun_path)) return Error{os_message(ENAMETOOLONG)};
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

timeval to_timeval(std::chrono::milliseconds duration) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(duration.count() / 1000);
  // 1500 ms become 1 s and 500000 microseconds.
  value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return value;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string os_message(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

std::string io_message(const protocol::IoError& error) {
  // The order matters: a time-out and an early end have kinds of their own, and only what remains
  // is worded from its errno value.
  if (!error.message.empty()) return error.message;
  if (error.kind == protocol::IoErrorKind::timed_out) return os_message(ETIMEDOUT);
  if (error.kind == protocol::IoErrorKind::unexpected_eof) return "failed to fill whole buffer";
  return os_message(error.os_error);
}

Status set_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write) {
  if (read.count() > 0) {
    timeval value = to_timeval(read);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
      return Error{os_message(errno)};
    }
  }
  if (write.count() > 0) {
    timeval value = to_timeval(write);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
      return Error{os_message(errno)};
    }
  }
  return {};
}

Result<Fd> connect_unix(const std::string& path, std::chrono::milliseconds timeout) {
  auto address = unix_address(path);
  if (!address) return address.error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{os_message(errno)};
  // A `timeout` of zero leaves the send side unset as well, so connect may then wait without
  // limit.
  QEL_TRY(set_timeouts(fd.get(), std::chrono::milliseconds(0), timeout));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error{os_message(errno)};
  return fd;
}

Result<Fd> listen_unix(const std::string& path) {
  auto address = unix_address(path);
  if (!address) return address.error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{os_message(errno)};
  // The file never exists with a wider mode than 0600, not even between bind and chmod.
  mode_t previous = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un));
  int bind_error = errno;
  ::umask(previous);
  if (rc != 0) return Error{os_message(bind_error)};
  if (::listen(fd.get(), 128) != 0) {
    // `unlink` may change errno, so it is saved first. Bind has created the file by now, and
    // leaving it would make the next bind at this path fail.
    int listen_error = errno;
    ::unlink(path.c_str());
    return Error{os_message(listen_error)};
  }
  return fd;
}

protocol::Deadline deadline_in(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

}  // namespace qel::session
