#pragma once
// Ending a connection with a reset: the peer learns at once, and no closing handshake is left to
// follow. For a connection refused over its peer's share, and one whose place another peer took.

#include <boost/asio/ip/tcp.hpp>

namespace qel::desktop {

void reset_on_close(int fd);
void close_with_reset(int fd);
// Nothing when the socket is closed already.
void close_with_reset(boost::asio::ip::tcp::socket& socket);

}  // namespace qel::desktop
