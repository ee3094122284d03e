#pragma once
// The WebSockets that have not yet proven the capability. Their first message is awaited on a
// thread of their own for up to 5 s, and anyone who can reach the port may open them, so only
// a few dozen of one peer may wait at once: an upgrade beyond that is refused before it is
// accepted. A socket gives its place back as soon as its peer proves the capability, or when it
// ends. The service's own account has places of its own, so that programs of other accounts
// (which cannot know the capability) never keep the owner's page out; every other peer (another
// account, or a node on the overlay by its address) has as many, so that one peer's flood never
// keeps a paired device out; and all other peers together have a bounded number, so that the
// threads stay bounded. While the others' total is full, a peer at or below an even share of it
// takes the oldest place of the peer that holds the most, whose socket is then closed at once,
// so that a few peers that flood together never keep out one that does not.

#include <cstddef>

#include "desktop/http/peer_places.h"

namespace qel::desktop {

// Room for every tile of a full workspace (at most 64) opening its socket at the same moment.
inline constexpr std::size_t UNPROVEN_SOCKET_LIMIT = 64;
// Room for four peers other than the own account that each open a full workspace at once.
inline constexpr std::size_t UNPROVEN_SOCKETS_OF_OTHERS = 4 * UNPROVEN_SOCKET_LIMIT;

inline constexpr PeerLimits UNPROVEN_SOCKET_LIMITS{.own_account = UNPROVEN_SOCKET_LIMIT,
                                                   .each_other = UNPROVEN_SOCKET_LIMIT,
                                                   .all_others = UNPROVEN_SOCKETS_OF_OTHERS};

}  // namespace qel::desktop
