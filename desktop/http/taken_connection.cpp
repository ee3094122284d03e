#include "desktop/http/taken_connection.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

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

// One taken connection that delivers. Its socket, its delivery and its count are used on the
// socket's strand only; `done` is read by the sweep too.
struct Watched {
  Watched(tcp::socket& socket, std::function<bool()> replying, std::shared_ptr<void> keep)
      : socket(&socket),
        executor(socket.get_executor()),
        replying(std::move(replying)),
        keep(std::move(keep)) {}

  tcp::socket* socket;
  tcp::socket::executor_type executor;
  std::function<bool()> replying;
  // Keeps the socket until it is closed.
  std::shared_ptr<void> keep;
  ReplyDelivery delivery{ReplyDelivery::Clock::now()};
  std::optional<TakenDeliveries::Delivery> counted;
  // What `counted` last heard of its reader's progress: told again only when it changed.
  ReplyDelivery::Clock::time_point told;
  std::atomic<bool> done{false};
};

// Ends the connection at once, on its strand, unless it has gone already.
std::function<void()> reset_at_once(const std::shared_ptr<Watched>& watched) {
  return [executor = watched->executor, weak = std::weak_ptr(watched->keep),
          socket = watched->socket] {
    asio::post(executor, [weak, socket] {
      if (auto kept = weak.lock()) close_with_reset(*socket);
    });
  };
}

// On the socket's strand: ends the connection when that cuts no reply that is being read, else
// counts it among those that deliver, as lately as its reader acknowledged something.
void look_at(const std::shared_ptr<Watched>& self, TakenDeliveries& deliveries) {
  Watched& watched = *self;
  if (watched.done) return;
  tcp::socket& socket = *watched.socket;
  const auto counts = socket.is_open() ? socket_delivery(socket.native_handle()) : std::nullopt;
  if (!counts ||
      watched.delivery.may_end(ReplyDelivery::Clock::now(), watched.replying(), *counts)) {
    close_with_reset(socket);
    watched.counted.reset();
    watched.replying = nullptr;
    watched.keep.reset();
    watched.done = true;
    return;
  }
  const auto progressed = watched.delivery.progressed();
  if (!watched.counted) {
    watched.counted.emplace(deliveries.begin(progressed, reset_at_once(self)));
  } else if (progressed != watched.told) {
    watched.counted->progressed(progressed);
  }
  watched.told = progressed;
}

}  // namespace

// The timer and the connections it looks at; used on its strand only.
struct TakenConnections::Sweep : std::enable_shared_from_this<Sweep> {
  Sweep(asio::io_context& io, TakenDeliveries& deliveries)
      : deliveries(deliveries), strand(asio::make_strand(io)), timer(strand) {}

  TakenDeliveries& deliveries;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::vector<std::shared_ptr<Watched>> watched;
  // The next to look at in `watched`.
  std::size_t next = 0;
  bool running = false;

  void add(std::shared_ptr<Watched> one) {
    asio::post(strand, [self = shared_from_this(), one = std::move(one)]() mutable {
      self->watched.push_back(std::move(one));
      if (!self->running) {
        self->running = true;
        self->wait();
      }
    });
  }

  void wait() {
    timer.expires_after(LOOK_EVERY);
    timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error) self->look();
    });
  }

  // Looks at the next ones in turn: all of them while few deliver, else enough that each is
  // looked at once a LOOK_AT_LEAST_EVERY.
  void look() {
    std::erase_if(watched, [](const std::shared_ptr<Watched>& one) { return one->done.load(); });
    if (watched.empty()) {
      running = false;
      return;
    }
    constexpr std::size_t rounds = LOOK_AT_LEAST_EVERY / LOOK_EVERY;
    const std::size_t count =
        std::min(watched.size(), std::max(LOOKS_AT_ONCE, (watched.size() + rounds - 1) / rounds));
    if (next >= watched.size()) next = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::shared_ptr<Watched> one = watched[next];
      next = (next + 1) % watched.size();
      asio::post(one->executor, [one, &deliveries = deliveries] { look_at(one, deliveries); });
    }
    wait();
  }
};

TakenConnections::TakenConnections(std::size_t limit) : deliveries_(limit) {}

TakenConnections::~TakenConnections() = default;

void TakenConnections::end(tcp::socket& socket, std::function<bool()> replying,
                           std::shared_ptr<void> keep) {
  auto watched = std::make_shared<Watched>(socket, std::move(replying), std::move(keep));
  // The first look at once, on this strand, as a connection that waits for a request with every
  // reply delivered ends at once.
  look_at(watched, deliveries_);
  if (watched->done) return;
  std::shared_ptr<Sweep> sweep;
  {
    const std::lock_guard lock(mutex_);
    sweep = sweep_.lock();
    if (!sweep) {
      auto& io = static_cast<asio::io_context&>(
          asio::query(socket.get_executor(), asio::execution::context));
      sweep = std::make_shared<Sweep>(io, deliveries_);
      sweep_ = sweep;
    }
  }
  sweep->add(std::move(watched));
}

}  // namespace qel::desktop
