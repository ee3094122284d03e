#pragma once
// A bounded queue of JSON values between one producing thread and one consumer. Either side
// can end it: a closed producer lets the consumer drain what is left; a gone consumer makes
// every later put fail, so the producer never blocks forever on a full queue.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace qel::desktop {

class ReplyQueue {
 public:
  explicit ReplyQueue(std::size_t capacity) : capacity_(capacity) {}

  // Blocks while the queue is full; false once the consumer is gone.
  bool put(nlohmann::json value);
  void close_producer();

  enum class Take { value, timed_out, closed };
  Take take(nlohmann::json& out, std::chrono::milliseconds limit);
  void close_consumer();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<nlohmann::json> values_;
  std::size_t capacity_;
  bool producer_closed_ = false;
  bool consumer_closed_ = false;
};

}  // namespace qel::desktop
