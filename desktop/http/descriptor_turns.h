#pragma once
// Turns for requests whose work opens descriptors of its own: a listing's folder, a keeper's
// socket, a file it reads. Once the service's connections hold all they may, only the last
// descriptors of the limit are left for such work (see connection_limits.h), and many requests
// at once would each find none and fail; each takes a turn first, and the turns together fit in
// those descriptors. A request that waits for a turn waits on the blocking pool.

namespace qel::desktop {

// Holds one of the process's turns while it lives, waiting for one as it is made.
class DescriptorTurn {
 public:
  DescriptorTurn();
  ~DescriptorTurn();
  DescriptorTurn(const DescriptorTurn&) = delete;
  DescriptorTurn& operator=(const DescriptorTurn&) = delete;
};

}  // namespace qel::desktop
