/*
 * Repeats `write` from where the last call stopped until all bytes are gone or a lasting error
 * ends it.
 */
#include "session/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "session/unix_socket.h"

namespace qel::session {

Status write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The poll result is ignored: after at most 100 ms the write is simply tried again.
      if (errno == EAGAIN) {
        pollfd wait{fd, POLLOUT, 0};
        ::poll(&wait, 1, 100);
        continue;
      }
      return Error{os_message(errno)};
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qel::session
