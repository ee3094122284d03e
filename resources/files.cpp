/*
 * Reads until end of file instead of asking for the size first, which suits /proc files that
 * report a size of 0.
 */
#include "resources/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qel::resources {

int read_whole(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before close, which may overwrite errno.
      int error = errno;
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return 0;
}

}  // namespace qel::resources
