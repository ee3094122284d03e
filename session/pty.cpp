/*
 * Sets the size of a pseudo-terminal and writes input to it, keeping what it does not take yet.
 * New bytes join the end of the backlog in put, and drain writes from backlog_at_ until nothing is
 * left, the deadline passes or a write fails. Order is kept because put has no other way to the
 * descriptor.
 */
#include "session/pty.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "session/unix_socket.h"

namespace qel::session {

Status PtyMaster::resize(std::uint16_t cols, std::uint16_t rows) const {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(fd_, TIOCSWINSZ, &size) != 0) return Error{os_message(errno)};
  return {};
}

Result<bool> PtyWriter::drain(std::chrono::steady_clock::time_point until) {
  while (backlogged()) {
    ssize_t n = ::write(fd_, backlog_.data() + backlog_at_, backlog_size());
    if (n > 0) {
      backlog_at_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      const int failure = errno;
      drop_backlog();
      return Error{os_message(failure)};
    }
    // Full: wait until the program reads, or the time is up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Checked only after a write found no room, so a deadline already past still gets one attempt.
    if (left.count() <= 0) return false;
    pollfd room{fd_, POLLOUT, 0};
    ::poll(&room, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
  }
  drop_backlog();
  return true;
}

Result<std::size_t> PtyWriter::put(std::span<const std::uint8_t> data,
                                   std::chrono::steady_clock::time_point until) {
  const std::size_t before = backlog_size();
  backlog_.insert(backlog_.end(), data.begin(), data.end());
  QEL_TRY(drain(until));
  // With 10 bytes waiting, 5 new and 3 left over, this gives 10 + 5 - 3 = 12 written.
  return before + data.size() - backlog_size();
}

void PtyWriter::drop_backlog() {
  backlog_.clear();
  backlog_at_ = 0;
}

}  // namespace qel::session
