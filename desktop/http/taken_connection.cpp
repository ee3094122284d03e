#include "desktop/http/taken_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "desktop/http/socket_reset.h"

namespace qel::desktop {

ReplyDelivery::ReplyDelivery(Clock::time_point taken) : taken_(taken), progressed_(taken) {}

bool ReplyDelivery::may_end(Clock::time_point now, bool replying, const SocketDelivery& socket) {
  if (!replying && socket.unacknowledged == 0) return true;
  if (looked_ && socket.acknowledged != acknowledged_) progressed_ = now;
  looked_ = true;
  acknowledged_ = socket.acknowledged;
  return now - progressed_ >= REPLY_STALL || now - taken_ >= REPLY_WRITE_LIMIT;
}

struct TakenDeliveries::Delivery::Counts {
  std::size_t limit = 0;
  std::mutex mutex;
  std::uint64_t next_number = 0;
  // What ends each counted one, by when its reader last acknowledged something (the least lately
  // first) and then by number (the first counted first).
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> delivering;
  // Each counted one's time in `delivering`, by number.
  std::unordered_map<std::uint64_t, Clock::time_point> progressed;
};

TakenDeliveries::TakenDeliveries(std::size_t limit)
    : counts_(std::make_shared<Delivery::Counts>()) {
  counts_->limit = limit;
}

TakenDeliveries::Delivery TakenDeliveries::begin(Clock::time_point progressed,
                                                 std::function<void()> end) {
  std::function<void()> given_way;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(counts_->mutex);
    Delivery::Counts& counts = *counts_;
    number = counts.next_number++;
    counts.delivering.emplace(std::pair{progressed, number}, std::move(end));
    counts.progressed.emplace(number, progressed);
    if (counts.delivering.size() > counts.limit) {
      auto least_lately = counts.delivering.begin();
      given_way = std::move(least_lately->second);
      counts.progressed.erase(least_lately->first.second);
      counts.delivering.erase(least_lately);
    }
  }
  Delivery delivery(counts_, number);
  if (given_way) given_way();
  return delivery;
}

TakenDeliveries::Delivery::Delivery(std::shared_ptr<Counts> counts, std::uint64_t number)
    : counts_(std::move(counts)), number_(number) {}

TakenDeliveries::Delivery::Delivery(Delivery&& other) noexcept
    : counts_(std::move(other.counts_)), number_(other.number_), left_(other.left_) {
  other.left_ = true;
}

TakenDeliveries::Delivery::~Delivery() { leave(); }

void TakenDeliveries::Delivery::leave() {
  if (!counts_) return;
  std::lock_guard lock(counts_->mutex);
  if (left_) return;
  left_ = true;
  // Not counted any more when a later one ended it.
  auto entry = counts_->progressed.find(number_);
  if (entry == counts_->progressed.end()) return;
  counts_->delivering.erase({entry->second, number_});
  counts_->progressed.erase(entry);
}

void TakenDeliveries::Delivery::progressed(Clock::time_point at) {
  if (!counts_) return;
  std::lock_guard lock(counts_->mutex);
  if (left_) return;
  auto entry = counts_->progressed.find(number_);
  if (entry == counts_->progressed.end() || entry->second == at) return;
  auto node = counts_->delivering.extract({entry->second, number_});
  node.key() = {at, number_};
  counts_->delivering.insert(std::move(node));
  entry->second = at;
}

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
