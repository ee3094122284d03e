#include "session/pty.h"

#include <sys/ioctl.h>
#include <unistd.h>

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

Status PtyWriter::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_message(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qel::session
