#include "desktop/http/burst_trim.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>

#include "desktop/http/free_memory.h"

namespace qel::desktop {
namespace {

// As often as the pool's threads may trim: a trim walks every arena, each under its lock.
constexpr auto TRIM_AFTER = std::chrono::seconds(2);

}  // namespace

BurstTrim::BurstTrim(boost::asio::io_context& io, BlockingPool& pool)
    : pool_(pool), strand_(boost::asio::make_strand(io)), timer_(strand_) {}

void BurstTrim::ended() {
  if (due_.load(std::memory_order_relaxed) || due_.exchange(true)) return;
  boost::asio::post(strand_, [this] {
    timer_.expires_after(TRIM_AFTER);
    timer_.async_wait(boost::asio::bind_executor(strand_, [this](boost::system::error_code error) {
      if (error) return;
      // Ends noted from here on may come after this trim and call for one more.
      due_ = false;
      pool_.submit(give_back_free_memory);
    }));
  });
}

}  // namespace qel::desktop
