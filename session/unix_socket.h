#pragma once
// Unix stream sockets for the keeper and its clients: every descriptor close-on-exec, time-outs
// set before connect so that a listener with a full backlog cannot block a caller forever.

#include <chrono>
#include <string>
#include <utility>

#include "protocol/frame.h"
#include "protocol/result.h"

namespace qel::session {

// Owns one descriptor and closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The text of an errno value, as the platform words it.
std::string os_message(int error);
// The text of a framing failure: the library's message, else the platform's.
std::string io_message(const protocol::IoError& error);

// Sets SO_RCVTIMEO and SO_SNDTIMEO; a zero duration leaves that one unset.
Status set_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write);

// Connects to a listening socket. The send time-out is set before connect: on Linux a connect
// to a listener whose backlog is full waits until it (and forever without one).
Result<Fd> connect_unix(const std::string& path, std::chrono::milliseconds timeout);

// Binds and listens at the path; the file is created with mode 0600 (an existing file fails).
Result<Fd> listen_unix(const std::string& path);

// The deadline `timeout` from now, in the framing library's form.
protocol::Deadline deadline_in(std::chrono::milliseconds timeout);

}  // namespace qel::session
