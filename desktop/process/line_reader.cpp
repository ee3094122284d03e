/*
 * Cuts a descriptor's byte stream into lines, keeping unfinished bytes in a buffer between calls,
 * so one read can serve several lines.
 */
#include "desktop/process/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace qel::desktop {

bool LineReader::next(std::string& line) {
  for (;;) {
    // The search resumes at scanned_, since the bytes before it are known to hold no line feed.
    auto end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
      line.assign(buffer_, 0, end);
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    scanned_ = buffer_.size();
    if (ended_) break;
    if (buffer_.size() > limit_) return false;
    char chunk[65536];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) return false;
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  if (buffer_.empty()) return false;
  line = std::move(buffer_);
  buffer_.clear();
  scanned_ = 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace qel::desktop
