/*
 * Reads a file by explicit offsets with pread, so the descriptor's own position is neither used
 * nor moved. next() hands out lines from a buffer and calls fill() when no newline is left in it;
 * the offset advances only when a whole line is handed out. Interrupted reads are repeated, other
 * failures are returned with the system's text.
 */
#include "desktop/agents/transcript_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::desktop::agent_log {
namespace {

constexpr std::size_t CHUNK = 64 * 1024;

Error os_error() { return fail(std::strerror(errno)); }

}  // namespace

Status TranscriptLines::fill() {
  if (buffer_start_ > 0) {
    buffer_.erase(0, buffer_start_);
    buffer_start_ = 0;
  }
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + CHUNK);
  ssize_t got;
  do {
    // After the erase above, `position_` is the file offset of the buffer's first byte, so adding
    // `old_size` gives the first byte not read yet.
    got = ::pread(fd_, buffer_.data() + old_size, CHUNK, static_cast<off_t>(position_ + old_size));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    buffer_.resize(old_size);
    return os_error();
  }
  buffer_.resize(old_size + static_cast<std::size_t>(got));
  // Never reset: bytes appended to the file later need a new object, started at position().
  if (got == 0) at_end_ = true;
  return {};
}

Result<TranscriptLines::Next> TranscriptLines::next(std::string& line) {
  std::size_t searched = buffer_start_;
  for (;;) {
    std::size_t newline = buffer_.find('\n', searched);
    if (newline != std::string::npos) {
      line.assign(buffer_, buffer_start_, newline + 1 - buffer_start_);
      position_ += line.size();
      buffer_start_ = newline + 1;
      return Next::line;
    }
    if (at_end_) return buffer_start_ < buffer_.size() ? Next::unfinished : Next::end;
    // Bytes already searched are not searched again: with 100 bytes buffered and 60 consumed, the
    // search resumes at 40.
    searched = buffer_.size() - buffer_start_;  // fill() moves the unconsumed bytes to the front
    QEL_TRY(fill());
  }
}

Result<std::string> read_range(int fd, std::uint64_t start, std::uint64_t end) {
  std::string bytes(end > start ? end - start : 0, '\0');
  std::size_t got_total = 0;
  while (got_total < bytes.size()) {
    ssize_t got = ::pread(fd, bytes.data() + got_total, bytes.size() - got_total,
                          static_cast<off_t>(start + got_total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error();
    // The file ended before `end`; the result is cut to what was read.
    if (got == 0) break;
    got_total += static_cast<std::size_t>(got);
  }
  bytes.resize(got_total);
  return bytes;
}

Result<std::uint64_t> file_size(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return os_error();
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace qel::desktop::agent_log
