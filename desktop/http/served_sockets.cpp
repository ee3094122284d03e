#include "desktop/http/served_sockets.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace qel::desktop {
namespace {

bool same_local_address(const sockaddr_storage& one, const sockaddr_storage& other) {
  if (one.ss_family != other.ss_family) return false;
  if (one.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(one);
    const auto& b = reinterpret_cast<const sockaddr_in&>(other);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (one.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(one);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(other);
    return a.sin6_port == b.sin6_port &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
  return false;
}

bool local_address(int fd, sockaddr_storage& address) {
  socklen_t length = sizeof address;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

}  // namespace

void shut_down_accepted_connections(int listener_fd) {
  sockaddr_storage listening{};
  if (!local_address(listener_fd, listening)) return;
  DIR* descriptors = ::opendir("/proc/self/fd");
  if (descriptors == nullptr) return;
  while (dirent* entry = ::readdir(descriptors)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == listener_fd || fd == ::dirfd(descriptors)) {
      continue;
    }
    struct stat status {};
    sockaddr_storage local{};
    int descriptor = static_cast<int>(fd);
    if (::fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    if (!local_address(descriptor, local) || !same_local_address(local, listening)) continue;
    ::shutdown(descriptor, SHUT_RDWR);
  }
  ::closedir(descriptors);
}

}  // namespace qel::desktop
