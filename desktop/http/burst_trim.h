#pragma once
// Gives what a burst of connections freed back to the system once the burst is over, whatever
// the connections did. The pool gives memory back as its threads end, but connections that
// never ask it for work (refused, reset, cut off, upgraded) would leave their burst's memory
// with the allocator for good. Each connection's end is noted; a while after the first end
// since the last trim, one trim runs on the blocking pool: at most one a while however many
// connections end, and always one after the last end of a burst. Before it, each I/O thread
// empties its allocator cache (thread_cache.h), whose blocks would keep their pages from it. While
// connections keep ending without the memory growing (steady traffic, or a churn of another
// account's), the trim is skipped: it would give back little, walk every arena under its lock, and
// the pages it gave back would be faulted in again by the next connections. The I/O threads' arenas
// and the pool thread's still give back the pads at their tops then (see free_memory.h), which
// walks nothing: a load that grew them (large replies to kept-alive readers) would otherwise leave
// them with the service for good.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <mutex>
#include <optional>

#include "desktop/http/blocking_pool.h"

namespace qel::desktop {

// Whether a trim is worth its while: the first one, one where the memory cannot be told, and one
// once what the process holds resident beyond what its allocator handed out (free_memory.h) has
// grown by more than GROWN_BY since the last trim. Pure logic: the figures come as arguments.
class TrimWorth {
 public:
  // Less is not worth a walk over every arena.
  static constexpr std::size_t GROWN_BY = std::size_t{1} << 20;

  bool worth(std::optional<std::size_t> held_now) const;
  // A trim ran, and left `held_after`.
  void trimmed(std::optional<std::size_t> held_after) { after_last_ = held_after; }

 private:
  std::optional<std::size_t> after_last_;
};

class BurstTrim {
 public:
  // `io_threads` is how many threads run `io`.
  BurstTrim(boost::asio::io_context& io, std::size_t io_threads, BlockingPool& pool);
  BurstTrim(const BurstTrim&) = delete;
  BurstTrim& operator=(const BurstTrim&) = delete;

  // From any thread, once what a connection (or an admission of some) held is freed. Costs one
  // atomic read while a trim is due already.
  void ended();

 private:
  // Once a trim is due.
  void trim_if_worth_it();
  void empty_caches_then_trim();

  boost::asio::io_context& io_;
  const std::size_t io_threads_;
  BlockingPool& pool_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> due_{false};
  std::mutex worth_mutex_;
  TrimWorth worth_;
};

}  // namespace qel::desktop
