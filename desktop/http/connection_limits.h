#pragma once
// How many connections peers other than the service's own account may hold open. Every open
// connection holds a descriptor (a doorbell a second one, to its keeper), and a program of another
// account, or a node on the overlay, that keeps opening idle connections would otherwise take the
// service to its descriptor limit and keep the owner out. Each other peer may hold a small share
// of the limit, all of them together a quarter, connections accepted but not yet told apart an
// eighth, and connections whose place was taken while they replied another quarter (at most
// TAKEN_STILL_DELIVERING_AT_MOST); the rest, three eighths, stays with the owner's account and the
// service's own files, pipes and keeper connections. While the others' quarter is full, a peer at
// or below an even share of it takes a place of the peer that holds the most, so that a few peers
// that hold all they may never keep out one that holds little: one of its connections that wait for
// a request, which is closed at once, or else one that replies, which keeps its descriptor until
// its reply is delivered or its reader has read nothing for a few seconds (see taken_connection.h).
// Peers that take each other's places over and over would fill any number of descriptors with
// those, so they have their quarter: one more closes at once the one whose reader read least lately
// (see taken_connection.h).
//
// The last few descriptors of the limit no connection takes, not even the owner's: the connections
// the service holds need descriptors for their own work (a reply's file, a listing's folder, a
// doorbell's keeper, a child's pipes), and a service that has none left serves none of them.
// Further connections wait in the listener's queue meanwhile. Requests whose work opens
// descriptors take turns that fit in them (see descriptor_turns.h); telling peers apart needs
// none, since the admission threads keep what they read open.

#include <cstddef>
#include <cstdint>

#include "desktop/http/peer_places.h"

namespace qel::desktop {

// Enough for a paired device that relays a long poll for every tile of a full workspace at once.
inline constexpr std::size_t CONNECTIONS_OF_ONE_PEER = 512;
// Taken connections that still deliver, whatever the limit: each is looked at about once a second
// at least (see taken_connection.h), which a hundred thousand would make a core's work.
inline constexpr std::size_t TAKEN_STILL_DELIVERING_AT_MOST = 16'384;
// Descriptors that no connection takes, at most an eighth of the limit: enough for what the
// admission threads, the accept loops and the threads that serve requests open at once.
inline constexpr std::size_t DESCRIPTORS_LEFT_FREE = 64;
// Descriptors that one request's turn may hold at once (see descriptor_turns.h), and what the
// accept loops and the admission threads may take beside them.
inline constexpr std::size_t DESCRIPTORS_OF_A_TURN = 3;
inline constexpr std::size_t DESCRIPTORS_OF_ADMISSION = 4;

struct ConnectionLimits {
  PeerLimits peers;
  std::size_t awaiting_admission = 0;
  // Connections whose place another peer took and that still deliver their reply.
  std::size_t taken_still_delivering = 0;
  // Connections are taken onto descriptors below this number only (see above).
  std::size_t connections_below = 0;
  // Requests whose work opens descriptors (a listing's folder, a keeper's socket) at once, a few
  // each, so that together they fit in the last descriptors (see descriptor_turns.h): half of
  // those for work on files, half for work that waits on keepers, at least one turn each.
  std::size_t file_turns = 0;
  std::size_t keeper_turns = 0;
};

ConnectionLimits connection_limits(std::uint64_t descriptor_limit);

// For this process's soft descriptor limit at the time of the call.
ConnectionLimits connection_limits_of_this_process();

}  // namespace qel::desktop
