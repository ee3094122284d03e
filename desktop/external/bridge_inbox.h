#pragma once
// Where the two readers of a stream bridge leave their messages for the one loop that handles
// them and does every write: at most one message per side waits here at a time.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace qel::desktop::external {

struct BridgeMessage {
  enum class Kind { text, binary, ended };
  Kind kind = Kind::ended;
  std::string bytes;
};

class BridgeInbox {
 public:
  enum class Side { page, host };

  // Leaves a message; waits while that side's previous one has not been taken, unless stopped.
  void put(Side side, BridgeMessage message);
  // Waits until a message is waiting on either side or `limit` passes; which sides hold one.
  struct Ready {
    bool page = false, host = false;
  };
  Ready wait(std::chrono::milliseconds limit);
  BridgeMessage take(Side side);
  // Wakes every waiter for good.
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<BridgeMessage> page_, host_;
  bool stopped_ = false;
};

}  // namespace qel::desktop::external
