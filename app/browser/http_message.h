#pragma once
// Where an HTTP/1.1 message's body ends, so the network guard can relay one request and its
// answer at a time on a connection the browser keeps open, and check the host of every request
// on it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace qel::app::browser {

// ASCII letters compared without regard to case, as header names and tokens are.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// Calls `field(name, value)` for each header field after the first line of a complete head
// (the value without surrounding blanks); false when a line is no field.
bool for_each_field(std::string_view head, const std::function<void(std::string_view, std::string_view)>& field);

struct BodyLength {
  enum class Kind { none, fixed, chunked, until_close };
  Kind kind = Kind::none;
  std::uint64_t bytes = 0;  // for `fixed`
};

// The body of a request with this head (complete, ending in the blank line): a Content-Length,
// chunked, or none. None at all when it cannot be framed: a Content-Length that is not one
// number, or a transfer coding that does not end in chunked.
std::optional<BodyLength> request_body(std::string_view head);

struct ResponseHead {
  int status = 0;
  BodyLength body;
  // The server keeps the connection for another request after this answer.
  bool keep_alive = true;
};

// A response head (complete, ending in the blank line) to a request with `method`; none when it
// is malformed.
std::optional<ResponseHead> read_response_head(std::string_view head, std::string_view method);

// Follows a chunked body given piece by piece: how much of each piece belongs to it, and
// whether its last chunk and trailer have passed.
class ChunkedBody {
 public:
  // The number of leading bytes of `bytes` that belong to the body.
  std::size_t take(std::string_view bytes);
  bool finished() const { return state_ == State::done; }
  bool failed() const { return state_ == State::bad; }

 private:
  enum class State { size, extension, size_end, data, data_cr, data_lf, trailer_start, trailer, trailer_end, end, done, bad };
  State state_ = State::size;
  std::uint64_t left_ = 0;
  int digits_ = 0;
};

}  // namespace qel::app::browser
