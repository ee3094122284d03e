#include "desktop/http/taken_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "desktop/http/reply_delivery.h"
#include "desktop/http/socket_delivery.h"
#include "desktop/http/socket_reset.h"

namespace qel::desktop {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The kernel tells of no acknowledgement: the socket is asked this often.
constexpr auto LOOK_EVERY = std::chrono::milliseconds(100);

// Ends the connection at once, on its strand, unless it has gone already.
std::function<void()> reset_at_once(tcp::socket& socket, const std::shared_ptr<void>& keep) {
  return [executor = socket.get_executor(), weak = std::weak_ptr(keep), socket = &socket] {
    asio::post(executor, [weak, socket] {
      if (auto kept = weak.lock()) close_with_reset(*socket);
    });
  };
}

// `keep` keeps the socket while this runs.
asio::awaitable<void> end_once_delivered(tcp::socket& socket, std::function<bool()> replying,
                                         std::shared_ptr<void> keep, TakenDeliveries& deliveries) {
  ReplyDelivery delivery(ReplyDelivery::Clock::now());
  std::optional<TakenDeliveries::Delivery> counted;
  asio::steady_timer look(socket.get_executor());
  while (socket.is_open()) {
    const auto counts = socket_delivery(socket.native_handle());
    if (!counts || delivery.may_end(ReplyDelivery::Clock::now(), replying(), *counts)) {
      close_with_reset(socket);
      co_return;
    }
    if (counted) {
      counted->progressed(delivery.progressed());
    } else {
      counted.emplace(deliveries.begin(delivery.progressed(), reset_at_once(socket, keep)));
    }
    look.expires_after(LOOK_EVERY);
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

void end_taken_connection(tcp::socket& socket, std::function<bool()> replying,
                          std::shared_ptr<void> keep, TakenDeliveries& deliveries) {
  asio::co_spawn(socket.get_executor(),
                 end_once_delivered(socket, std::move(replying), std::move(keep), deliveries),
                 asio::detached);
}

}  // namespace qel::desktop
