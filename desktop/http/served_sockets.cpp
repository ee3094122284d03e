/*
 * Finds this process's sockets by walking its open descriptors in /proc/self/fd and shuts down
 * those bound to a given local address. The caller must read that address while the listener is
 * still open, since a closed descriptor can no longer tell it.
 */
#include "desktop/http/served_sockets.h"

#include <dirent.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace qel::desktop {
namespace {

// Compares family, port and address only; families other than IPv4 and IPv6 never match.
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

}  // namespace

// The system answers ENOTSOCK for a descriptor that is no socket without asking its file
// system, where fstat would (and wait for one that never answers).
std::optional<sockaddr_storage> local_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return address;
}

void shut_down_accepted_connections(const sockaddr_storage& listening) {
  DIR* descriptors = ::opendir("/proc/self/fd");
  // Without the listing nothing is shut down, and the caller is not told.
  if (descriptors == nullptr) return;
  while (dirent* entry = ::readdir(descriptors)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are no numbers, and the descriptor this walk itself reads from.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(descriptors)) continue;
    const auto local = local_address(static_cast<int>(fd));
    // Shutting down both ways also wakes threads blocked reading or writing on the connection.
    if (local && same_local_address(*local, listening)) ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(descriptors);
}

}  // namespace qel::desktop
