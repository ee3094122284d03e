#pragma once
// Places that peers take and give back (open connections, sockets waiting to prove the
// capability), counted per peer: the service's own account has places of its own, every other
// peer may hold only its share, and all other peers together only their total. One peer that
// takes all it may thus costs only itself, and what they all hold stays bounded.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "desktop/http/peer.h"

namespace qel::desktop {

struct PeerLimits {
  std::size_t own_account = std::numeric_limits<std::size_t>::max();
  std::size_t each_other = 0;
  std::size_t all_others = 0;
};

class PeerPlaces {
 public:
  explicit PeerPlaces(PeerLimits limits);

  // One place, given back once, by leave() or at destruction; from any thread.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    ~Place();
    void leave();

   private:
    friend class PeerPlaces;
    struct Counts;
    Place(std::shared_ptr<Counts> counts, Peer peer);
    std::shared_ptr<Counts> counts_;
    Peer peer_;
    bool left_ = false;
  };

  // A place for `peer`, or none while it, or all other peers together, hold all they may.
  std::optional<Place> enter(const Peer& peer);

 private:
  std::shared_ptr<Place::Counts> counts_;
};

}  // namespace qel::desktop
