// The cost of watching connections whose place was taken while they still deliver: thousands at
// once, each with a reply under way that its reader never acknowledges, watched by the service's
// TakenConnections and, beside it, as before: a coroutine and a timer each that asks its socket
// every 100 ms. Each row runs both in turn on four I/O threads and prints the CPU time the
// process spends per second of watching (a second of CPU per second is one core), with the
// load average.
//   taken_looks [COUNT...]   (default 1000 4000 8000; each count takes two descriptors)
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/http/socket_delivery.h"
#include "desktop/http/socket_reset.h"
#include "desktop/http/taken_connection.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace qel::desktop;

namespace {

constexpr std::size_t IO_THREADS = 4;
// Looked at from the first look on; every watched connection is still delivering throughout,
// since its reader stalls for REPLY_STALL only after this.
constexpr auto SETTLE = std::chrono::milliseconds(500);
constexpr auto MEASURE = std::chrono::seconds(3);

// The watching as it was: one coroutine and timer for each connection.
// `keep` keeps the socket while this runs.
asio::awaitable<void> each_on_its_own(tcp::socket& socket, std::function<bool()> replying,
                                      [[maybe_unused]] std::shared_ptr<void> keep,
                                      TakenDeliveries& deliveries) {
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
      counted.emplace(deliveries.begin(delivery.progressed(), [] {}));
    }
    look.expires_after(std::chrono::milliseconds(100));
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Served {
  explicit Served(tcp::socket accepted) : socket(std::move(accepted)) {}
  tcp::socket socket;
};

// CPU seconds per second while `count` taken connections deliver, watched the old way or the new.
double measure(std::size_t count, bool each_its_own) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(4096);
  std::vector<tcp::socket> readers;
  std::vector<std::shared_ptr<Served>> served;
  for (std::size_t i = 0; i < count; ++i) {
    readers.emplace_back(io).connect(acceptor.local_endpoint());
    tcp::socket accepted(asio::make_strand(io));
    acceptor.accept(accepted);
    served.push_back(std::make_shared<Served>(std::move(accepted)));
  }
  std::optional<TakenDeliveries> deliveries;
  std::optional<TakenConnections> taken;
  if (each_its_own) {
    deliveries.emplace(count + 1);
  } else {
    taken.emplace(count + 1);
  }
  for (auto& one : served) {
    asio::post(one->socket.get_executor(), [&, one] {
      auto replying = [] { return true; };
      if (each_its_own) {
        asio::co_spawn(one->socket.get_executor(),
                       each_on_its_own(one->socket, replying, one, *deliveries), asio::detached);
      } else {
        taken->end(one->socket, replying, one);
      }
    });
  }
  served.clear();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < IO_THREADS; ++i) threads.emplace_back([&io] { io.run(); });
  std::this_thread::sleep_for(SETTLE);
  const double before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(MEASURE);
  const double used = cpu_seconds() - before;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  io.stop();
  for (auto& thread : threads) thread.join();
  return used / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
  if (counts.empty()) counts = {1000, 4000, 8000};
  // Two descriptors a connection, beyond the hard limit where the system lets root go there.
  const rlim_t wanted = 2 * *std::max_element(counts.begin(), counts.end()) + 256;
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
    rlimit raised{std::max(descriptors.rlim_max, wanted), std::max(descriptors.rlim_max, wanted)};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      descriptors.rlim_cur = descriptors.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("taken connections still delivering, watched on %zu I/O threads; load %s\n",
              IO_THREADS, load_average().c_str());
  std::printf("%10s  %22s  %22s\n", "delivering", "each its own (CPU/s)", "one sweep (CPU/s)");
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  for (std::size_t count : counts) {
    if (2 * count + 256 > descriptors.rlim_cur) {
      std::printf("%10zu  skipped: the descriptor limit is %llu\n", count,
                  static_cast<unsigned long long>(descriptors.rlim_cur));
      continue;
    }
    const double old_cost = measure(count, true);
    const double new_cost = measure(count, false);
    std::printf("%10zu  %22.3f  %22.3f\n", count, old_cost, new_cost);
  }
  std::printf("load afterwards %s\n", load_average().c_str());
}
