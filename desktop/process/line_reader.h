#pragma once
// Reads a child's output line by line from a pipe, for the threads that follow the resource
// monitor and the iTerm bridge.

#include <cstddef>
#include <limits>
#include <string>

namespace qel::desktop {

class LineReader {
 public:
  // `limit` bounds one line; a longer line ends the output like a read error.
  explicit LineReader(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max())
      : fd_(fd), limit_(limit) {}

  // The next line without its line feed (a carriage return before it is dropped); false at
  // the end of the output, after a read error or an over-long line. A last line without a
  // line feed still counts.
  bool next(std::string& line);

 private:
  int fd_;
  std::size_t limit_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace qel::desktop
