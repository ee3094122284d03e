#include "desktop/http/taken_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/http/reply_delivery.h"
#include "desktop/http/socket_delivery.h"
#include "desktop/http/socket_reset.h"

namespace qel::desktop {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The kernel tells of no acknowledgement: the socket is asked this often.
constexpr auto LOOK_EVERY = std::chrono::milliseconds(100);

// `keep` is held, not used: the socket lives as long as it does.
asio::awaitable<void> end_once_delivered(tcp::socket& socket, std::function<bool()> replying,
                                         [[maybe_unused]] std::shared_ptr<void> keep) {
  ReplyDelivery delivery(ReplyDelivery::Clock::now());
  asio::steady_timer look(socket.get_executor());
  while (socket.is_open()) {
    const auto counts = socket_delivery(socket.native_handle());
    if (!counts || delivery.may_end(ReplyDelivery::Clock::now(), replying(), *counts)) {
      close_with_reset(socket);
      co_return;
    }
    look.expires_after(LOOK_EVERY);
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

void end_taken_connection(tcp::socket& socket, std::function<bool()> replying,
                          std::shared_ptr<void> keep) {
  asio::co_spawn(socket.get_executor(),
                 end_once_delivered(socket, std::move(replying), std::move(keep)), asio::detached);
}

}  // namespace qel::desktop
