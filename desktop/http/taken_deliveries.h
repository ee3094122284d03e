#pragma once
// The connections whose place another peer took and that still deliver a reply (see
// reply_delivery.h). No place counts them any more, yet each keeps its descriptor for as long as
// its reply may take: peers that take each other's places over and over, with readers that take
// a few bytes every few seconds, would fill the service's descriptors with them. So only so many
// may deliver at once, and one more ends the one whose reader acknowledged something least lately
// at once (with a reset, as a taken connection that waits for a request is ended): a reply that
// is being read goes last, and none is cut while fewer deliver. Pure logic: the time comes as an
// argument.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace qel::desktop {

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

}  // namespace qel::desktop
