#pragma once
// One message per frame on a byte stream: a 4-byte big-endian length, then that many bytes
// of JSON, at most FRAME_LIMIT. The length is checked before anything is allocated.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"
#include "protocol/types.h"

namespace qel::protocol {

enum class IoErrorKind {
  os,              // the stream failed; os_error holds errno
  timed_out,       // the caller's deadline passed
  unexpected_eof,  // the stream ended inside a frame
  invalid_input,   // "frame limit exceeded" on write
  invalid_data,    // "frame limit exceeded" on read, or the JSON reader's message
};

struct IoError {
  IoErrorKind kind = IoErrorKind::os;
  int os_error = 0;
  std::string message;
};

template <class T>
using IoResult = Result<T, IoError>;

// A whole-exchange deadline: the reads and writes of one frame share it, so a peer sending
// one byte a second cannot stretch a request past it. No deadline blocks as long as the
// descriptor does.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

IoResult<void> write_message(int fd, const Request& request, Deadline deadline = {});
IoResult<void> write_message(int fd, const Response& response, Deadline deadline = {});

// read_message<Request>(fd) in the keeper, read_message<Response>(fd) in clients. Nothing past
// the frame is read.
template <class Message>
IoResult<Message> read_message(int fd, Deadline deadline = {});
template <>
IoResult<Request> read_message<Request>(int fd, Deadline deadline);
template <>
IoResult<Response> read_message<Response>(int fd, Deadline deadline);

// The first frame of bytes already in memory, checked and decoded exactly as read_message
// would from a stream holding them; `consumed`, when given, receives the frame's length.
template <class Message>
IoResult<Message> decode_frame(std::string_view stream, std::size_t* consumed = nullptr);
template <>
IoResult<Request> decode_frame<Request>(std::string_view stream, std::size_t* consumed);
template <>
IoResult<Response> decode_frame<Response>(std::string_view stream, std::size_t* consumed);

}  // namespace qel::protocol
