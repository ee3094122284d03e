#pragma once
// A connection whose place another peer took, while it still delivers its reply. Its holder
// replies, or a reply's last bytes wait in the socket for the reader: ending it at once would cut
// a reply that is being read. So it ends, with a reset, once the service writes nothing more on it
// and its reader has acknowledged every byte (at once for a connection that waits for a request
// with every reply delivered), or once the reader has acknowledged nothing for a while (a reader
// that never reads), and in any case no later than a reply may take to be written. Progress is
// what the reader's side acknowledges, not what the service has queued in its socket.
//
// No place counts such a connection any more, yet each keeps its descriptor for as long as its
// reply may take: peers that take each other's places over and over, with readers that take a few
// bytes every few seconds, would fill the service's descriptors with them. So only so many may
// deliver at once, and one more ends the one whose reader acknowledged something least lately at
// once: a reply that is being read goes last, and none is cut while fewer deliver.
//
// ReplyDelivery and TakenDeliveries are pure logic (the time and the socket's counts, of
// socket_delivery.h, come as arguments); TakenConnections watches the connections.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/http/socket_delivery.h"

namespace qel::desktop {

// Long enough that a reader at normal speed on a busy machine, or on a network that drops a few
// segments, always acknowledges something within it; short enough that a peer that never reads
// keeps a taken connection's descriptor only for a few seconds.
inline constexpr std::chrono::seconds REPLY_STALL{5};
// The longest a reply is given to be written, taken or not.
inline constexpr std::chrono::seconds REPLY_WRITE_LIMIT{60};

// When one taken connection may end.
class ReplyDelivery {
 public:
  using Clock = std::chrono::steady_clock;

  // The place was taken at `taken`.
  explicit ReplyDelivery(Clock::time_point taken);

  // `replying`: the service still makes or writes a reply on the connection.
  bool may_end(Clock::time_point now, bool replying, const SocketDelivery& socket);
  // When its reader last acknowledged something, as may_end() saw it: the taking, before it has.
  Clock::time_point progressed() const { return progressed_; }

 private:
  Clock::time_point taken_;
  Clock::time_point progressed_;
  bool looked_ = false;
  std::uint64_t acknowledged_ = 0;
};

// How many taken connections deliver at once, and which one gives way.
class TakenDeliveries {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TakenDeliveries(std::size_t limit);

  // One taken connection that delivers, counted until it is given back once: by leave(), at
  // destruction, or when a later one ends it. Its methods may be called from any thread.
  class Delivery {
   public:
    Delivery(Delivery&& other) noexcept;
    Delivery& operator=(Delivery&&) = delete;
    ~Delivery();
    void leave();
    // Its reader last acknowledged something at `at`.
    void progressed(Clock::time_point at);

   private:
    friend class TakenDeliveries;
    struct Counts;
    Delivery(std::shared_ptr<Counts> counts, std::uint64_t number);
    std::shared_ptr<Counts> counts_;
    std::uint64_t number_ = 0;
    bool left_ = false;
  };

  // Counts a taken connection whose reader last acknowledged something at `progressed` (its
  // taking, before it has). Over the limit, the one counted whose reader acknowledged something
  // least lately (of equals, the first counted), the new one included, is given back: its `end`
  // is called once, before this returns, on this thread and outside any lock, and must end the
  // connection at once without waiting for it.
  Delivery begin(Clock::time_point progressed, std::function<void()> end);

 private:
  std::shared_ptr<Delivery::Counts> counts_;
};

// The service's taken connections that still deliver: each is ended once that cuts no reply that
// is being read, and counted meanwhile among those that deliver at once. One timer looks at all of
// them, every LOOK_EVERY while few deliver; with more, it looks at no more than LOOKS_AT_ONCE
// each time but at every one at least once a LOOK_AT_LEAST_EVERY, so that thousands that deliver
// at once cost a bounded number of looks (a look asks the socket twice, on its strand) and no
// timer each.
class TakenConnections {
 public:
  static constexpr std::chrono::milliseconds LOOK_EVERY{100};
  static constexpr std::size_t LOOKS_AT_ONCE = 500;
  static constexpr std::chrono::milliseconds LOOK_AT_LEAST_EVERY{1000};

  // At most `limit` deliver at once. Outlives the I/O context of the sockets it ends.
  explicit TakenConnections(std::size_t limit);
  ~TakenConnections();
  TakenConnections(const TakenConnections&) = delete;
  TakenConnections& operator=(const TakenConnections&) = delete;

  // Called on the socket's strand. `replying` (asked on that strand) tells whether the service
  // still makes or writes a reply on it; `keep` keeps the socket until it is closed.
  void end(boost::asio::ip::tcp::socket& socket, std::function<bool()> replying,
           std::shared_ptr<void> keep);

 private:
  struct Sweep;
  TakenDeliveries deliveries_;
  std::mutex mutex_;
  // Kept by its own timer while it looks at some, and made again once it has ended.
  std::weak_ptr<Sweep> sweep_;
};

}  // namespace qel::desktop
