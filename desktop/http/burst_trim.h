#pragma once
// Gives what a burst of connections freed back to the system once the burst is over, whatever
// the connections did. The pool gives memory back as its threads end, but connections that
// never ask it for work (refused, reset, cut off, upgraded) would leave their burst's memory
// with the allocator for good. Each connection's end is noted; a while after the first end
// since the last trim, one trim runs on the blocking pool: at most one a while however many
// connections end, and always one after the last end of a burst. Before it, each I/O thread
// empties its allocator cache (thread_cache.h), whose blocks would keep their pages from it.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>

#include "desktop/http/blocking_pool.h"

namespace qel::desktop {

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
  void empty_caches_then_trim();

  boost::asio::io_context& io_;
  const std::size_t io_threads_;
  BlockingPool& pool_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> due_{false};
};

}  // namespace qel::desktop
