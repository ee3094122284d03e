#pragma once
// Buffered forward reading of a transcript's lines through an open descriptor, so that a line
// of any length is read whole and the bytes taken from the file stay within one buffer of
// what was consumed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/result.h"

namespace qel::desktop::agent_log {

class TranscriptLines {
 public:
  TranscriptLines(int fd, std::uint64_t position) : fd_(fd), position_(position) {}

  enum class Next { line, unfinished, end };
  // The next line up to and including its newline into `line`. `unfinished`: bytes remain
  // but no newline follows them yet (they are not consumed); `end`: nothing remains.
  Result<Next> next(std::string& line);

  // Offset just after the last line consumed.
  std::uint64_t position() const { return position_; }

 private:
  Status fill();
  int fd_;
  std::uint64_t position_;        // consumed so far
  std::string buffer_;            // bytes read from `position_ + consumed_in_buffer_` on
  std::size_t buffer_start_ = 0;  // first unconsumed byte of `buffer_`
  bool at_end_ = false;
};

// Reads exactly the bytes [start, end) in one piece (fewer when the file is shorter).
Result<std::string> read_range(int fd, std::uint64_t start, std::uint64_t end);

// The file's size now.
Result<std::uint64_t> file_size(int fd);

}  // namespace qel::desktop::agent_log
