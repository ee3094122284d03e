/*
 * Setting a zero linger before the close makes the kernel drop unsent data and send a reset, where
 * a plain close would start the closing handshake.
 */
#include "desktop/http/socket_reset.h"

#include <sys/socket.h>
#include <unistd.h>

namespace qel::desktop {

void reset_on_close(int fd) {
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void close_with_reset(int fd) {
  reset_on_close(fd);
  ::close(fd);
}

void close_with_reset(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return;
  reset_on_close(socket.native_handle());
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace qel::desktop
