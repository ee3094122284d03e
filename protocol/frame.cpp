#include "protocol/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "protocol/codec.h"
#include "protocol/json_writer.h"
#include "protocol/schema.h"

namespace qel::protocol {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPrefix = 4;

IoError os_error(int error) {
  return IoError{IoErrorKind::os, error, std::generic_category().message(error)};
}
IoError limit_error(IoErrorKind kind) { return IoError{kind, 0, "frame limit exceeded"}; }
IoError eof_error() { return IoError{IoErrorKind::unexpected_eof, 0, "unexpected end of file"}; }
IoError timeout_error() { return IoError{IoErrorKind::timed_out, 0, "operation timed out"}; }

// Waits until the descriptor is ready for `events`, or the deadline passes. Without a
// deadline the read or write itself blocks. Past the deadline the descriptor is still looked at
// once: what the peer delivered in time is taken, also when a busy machine let this thread run
// again only after the deadline.
IoResult<void> wait_ready(int fd, short events, const Deadline& deadline) {
  if (!deadline) return {};
  for (;;) {
    const auto now = Clock::now();
    const bool late = now >= *deadline;
    const auto left =
        late ? 0 : std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) return {};  // readiness, hang-up or error: the read or write reports which
    if (ready == 0 && late) return timeout_error();
    if (ready < 0 && errno != EINTR) return os_error(errno);
  }
}

IoResult<void> read_exact(int fd, char* buffer, std::size_t size, const Deadline& deadline) {
  std::size_t done = 0;
  while (done < size) {
    QEL_TRY(wait_ready(fd, POLLIN, deadline));
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return eof_error();
    } else if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      continue;
    } else {
      return os_error(errno);
    }
  }
  return {};
}

// Writes with send(MSG_NOSIGNAL) so that a vanished peer is an error and not a signal; a
// descriptor that is not a socket (a pipe, a file) is written with write(2).
class FrameWriter {
 public:
  FrameWriter(int fd, const Deadline& deadline) : fd_(fd), deadline_(deadline) {}

  IoResult<void> write_all(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      QEL_TRY(wait_ready(fd_, POLLOUT, deadline_));
      // Under a deadline a socket write takes only what fits now, so it cannot block past it.
      const int flags = MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0);
      const ssize_t n = socket_ ? ::send(fd_, data + done, size - done, flags)
                                : ::write(fd_, data + done, size - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
      } else if (errno == ENOTSOCK && socket_) {
        socket_ = false;
      } else if (errno == EINTR || (deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        continue;
      } else {
        return os_error(errno);
      }
    }
    return {};
  }

 private:
  int fd_;
  const Deadline& deadline_;
  bool socket_ = true;
};

template <class Message>
IoResult<void> write_frame(int fd, const Message& message, const Deadline& deadline) {
  // The whole message is encoded behind room for its length before anything is written, so
  // a refused message leaves the stream untouched.
  std::string buffer(kPrefix, '\0');
  json::Writer writer(buffer);
  json::write_value(writer, message);
  const std::size_t size = buffer.size() - kPrefix;
  if (size > FRAME_LIMIT) return limit_error(IoErrorKind::invalid_input);
  for (std::size_t i = 0; i < kPrefix; ++i) {
    buffer[i] = static_cast<char>((size >> (8 * (kPrefix - 1 - i))) & 0xFF);
  }
  // Length and message in one write: the reader wakes once for what it would otherwise take in
  // two pieces.
  FrameWriter out(fd, deadline);
  return out.write_all(buffer.data(), kPrefix + size);
}

Result<Request> decode_payload(std::string_view text, Request*) { return decode_request(text); }
Result<Response> decode_payload(std::string_view text, Response*) { return decode_response(text); }

// Reads one frame through `read`, a function filling a buffer of the given size in full.
template <class Message, class ReadExact>
IoResult<Message> read_frame(ReadExact&& read) {
  unsigned char prefix[kPrefix];
  QEL_TRY(read(reinterpret_cast<char*>(prefix), kPrefix));
  const std::uint32_t size = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                             (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  // Tested before any allocation: a hostile length costs nothing.
  if (size > FRAME_LIMIT) return limit_error(IoErrorKind::invalid_data);
  std::string payload(size, '\0');
  QEL_TRY(read(payload.data(), payload.size()));
  auto message = decode_payload(payload, static_cast<Message*>(nullptr));
  if (!message) return IoError{IoErrorKind::invalid_data, 0, message.message()};
  return std::move(message).value();
}

template <class Message>
IoResult<Message> read_from_fd(int fd, const Deadline& deadline) {
  return read_frame<Message>(
      [&](char* buffer, std::size_t size) { return read_exact(fd, buffer, size, deadline); });
}

template <class Message>
IoResult<Message> read_from_memory(std::string_view stream, std::size_t* consumed) {
  std::size_t offset = 0;
  auto message = read_frame<Message>([&](char* buffer, std::size_t size) -> IoResult<void> {
    if (stream.size() - offset < size) return eof_error();
    std::memcpy(buffer, stream.data() + offset, size);
    offset += size;
    return {};
  });
  if (message && consumed) *consumed = offset;
  return message;
}

}  // namespace

IoResult<void> write_message(int fd, const Request& request, Deadline deadline) {
  return write_frame(fd, request, deadline);
}
IoResult<void> write_message(int fd, const Response& response, Deadline deadline) {
  return write_frame(fd, response, deadline);
}

template <>
IoResult<Request> read_message<Request>(int fd, Deadline deadline) {
  return read_from_fd<Request>(fd, deadline);
}
template <>
IoResult<Response> read_message<Response>(int fd, Deadline deadline) {
  return read_from_fd<Response>(fd, deadline);
}

template <>
IoResult<Request> decode_frame<Request>(std::string_view stream, std::size_t* consumed) {
  return read_from_memory<Request>(stream, consumed);
}
template <>
IoResult<Response> decode_frame<Response>(std::string_view stream, std::size_t* consumed) {
  return read_from_memory<Response>(stream, consumed);
}

}  // namespace qel::protocol
