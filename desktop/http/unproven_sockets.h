#pragma once
// The WebSockets that have not yet proven the capability. Their first message is awaited on a
// thread of their own for up to 5 s, and anyone who can reach the port may open them, so only
// a few dozen may wait at once: an upgrade beyond that is refused before it is accepted. A
// socket leaves the count as soon as its peer proves the capability, or when it ends.
// Places are counted per account: the service's own account has its own, so that programs of
// other accounts (which cannot know the capability) never keep the owner's page out; every other
// peer, and one whose account cannot be told, shares the rest.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace qel::desktop {

// Room for every tile of a full workspace (at most 64) opening its socket at the same moment:
// the places of the service's own account, and as many again for all other peers together.
inline constexpr std::size_t UNPROVEN_SOCKET_LIMIT = 64;

class UnprovenSockets {
 public:
  explicit UnprovenSockets(uid_t own_account, std::size_t limit = UNPROVEN_SOCKET_LIMIT);

  // One socket's place in the count, given back once, by leave() or at destruction.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    ~Place();
    void leave();

   private:
    friend class UnprovenSockets;
    explicit Place(std::shared_ptr<std::atomic<std::size_t>> count);
    std::shared_ptr<std::atomic<std::size_t>> count_;
    std::atomic<bool> left_{false};
  };

  // A place for a socket whose peer runs as `peer_account` (none when unknown), or none while
  // `limit` sockets of the same side (the own account, or everyone else) wait already.
  std::optional<Place> enter(std::optional<uid_t> peer_account);

 private:
  uid_t own_account_;
  std::size_t limit_;
  std::shared_ptr<std::atomic<std::size_t>> own_count_;
  std::shared_ptr<std::atomic<std::size_t>> others_count_;
};

}  // namespace qel::desktop
