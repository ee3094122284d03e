#include "desktop/http/socket_delivery.h"

#include <linux/sockios.h>
#include <netinet/in.h>
// The kernel's own header: the C library's TCP header lacks the acknowledged byte count, and the
// two cannot be included together.
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace qel::desktop {

std::optional<SocketDelivery> socket_delivery(int fd) {
  int unacknowledged = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) {
    return std::nullopt;
  }
  return SocketDelivery{.unacknowledged = static_cast<std::uint64_t>(unacknowledged),
                        .acknowledged = info.tcpi_bytes_acked,
                        .unsent = info.tcpi_notsent_bytes};
}

}  // namespace qel::desktop
