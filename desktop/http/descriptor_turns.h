#pragma once
// Turns for requests whose work opens descriptors of its own: a listing's folder, a keeper's
// socket, a file it reads. Once the service's connections hold all they may, only the last
// descriptors of the limit are left for such work (see connection_limits.h), and many requests
// at once would each find none and fail; each takes a turn first, and the turns together fit in
// those descriptors. A request that waits for a turn waits on the blocking pool.
//
// Work that waits on a keeper (its answer may take the keeper's whole time-out) takes turns of
// its own, so that work on files never waits behind it. A wait for a turn is bounded, and ends
// at once when the service stops (see service_stop.h): a request that gets no turn answers as
// failed.

#include <chrono>

namespace qel::desktop {

enum class TurnFor { files, keepers };

// Long enough for the turns' holders before it on a busy machine: files are read at once, and a
// keeper's exchange takes at most its time-outs.
inline constexpr std::chrono::seconds TURN_WAIT{10};

// Holds one of the process's turns of its kind while it lives, waiting for one as it is made;
// false when none came within TURN_WAIT or the service stopped meanwhile.
class DescriptorTurn {
 public:
  explicit DescriptorTurn(TurnFor kind);
  ~DescriptorTurn();
  DescriptorTurn(const DescriptorTurn&) = delete;
  DescriptorTurn& operator=(const DescriptorTurn&) = delete;

  explicit operator bool() const { return held_; }

 private:
  TurnFor kind_;
  bool held_ = false;
};

}  // namespace qel::desktop
