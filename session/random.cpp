/*
 * Fills a span from getrandom, going on after short or interrupted reads; on an error the span may
 * be partly filled.
 */
#include "session/random.h"

#include <sys/random.h>

#include <cerrno>

#include "session/unix_socket.h"

namespace qel::session {

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_message(errno)}.context("randomness unavailable");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qel::session
