#pragma once
// Places that peers take and give back (open connections, sockets waiting to prove the
// capability), counted per peer: the service's own account has places of its own, every other
// peer may hold only its share, and all other peers together only their total. One peer that
// takes all it may thus costs only itself, and what they all hold stays bounded.
//
// When all other peers together hold their total, a peer that holds no more than an even share
// of it still gets a place at once: it is taken from the peer that holds the most, so that no
// number of peers that take all they may keeps out one that takes little. Only places that
// their holder has offered can be taken (a connection waiting for a request or replying to one, a
// socket that has not proven the capability): of that peer's, the oldest that waits for a request
// first, and only when none waits, the oldest that replies. A taken place counts for its taker at
// once; its holder may go on delivering its reply, and is counted apart meanwhile (see
// taken_connection.h). A place goes only to a peer that holds none, or at least two fewer than the
// one it is taken from, so that two peers at an even share do not take places from each other
// back and forth; peers at different counts, or that give places back and come again, can still
// take places as often as they like.

#include <cstddef>
#include <cstdint>
#include <functional>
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

  // What the holder of an offered place does: a place that waits for a request is taken before
  // any that replies to one, so that a reply that is being read is not cut short where another
  // place of the same peer was free.
  enum class Offer { waiting_for_request, replying };

  // One place, given back once, by leave(), at destruction, or when another peer takes it;
  // its methods may be called from any thread.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    ~Place();
    void leave();

    // From now on another peer may take the place. `end` is then called once, right after the
    // taking, on the taking peer's thread and outside any lock, and must end the place's holder
    // without waiting for it (a holder that replies may go on until its reply is out, counted
    // apart). A later call replaces `end` and `offer`. The own account's places are never taken.
    void may_be_taken(std::function<void()> end, Offer offer = Offer::waiting_for_request);
    // From now on the place stays with its holder; false when another peer has taken it already
    // (its `end` has been or is being called).
    bool may_not_be_taken();

   private:
    friend class PeerPlaces;
    struct Counts;
    Place(std::shared_ptr<Counts> counts, Peer peer, std::uint64_t number);
    std::shared_ptr<Counts> counts_;
    Peer peer_;
    std::uint64_t number_ = 0;
    bool left_ = false;
  };

  // A place for `peer`, or none while it holds its share, or while all other peers together
  // hold their total and it cannot take one (see above).
  std::optional<Place> enter(const Peer& peer);

 private:
  std::shared_ptr<Place::Counts> counts_;
};

}  // namespace qel::desktop
