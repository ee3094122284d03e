/*
 * Asks the diagnostics about each connection first and tells those peers at once, then settles the
 * rest with one call over the tables, so peers may be told out of index order. Both ways end in
 * peer_of, which makes the key.
 */
#include "desktop/http/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <vector>

#include "desktop/http/loopback_peer.h"

namespace qel::desktop {
namespace {

// The remote address as text; empty when the connection has no peer any more.
std::string remote_address(int connected_fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                sizeof text);
  }
  return text;
}

// With own account 1000, account 1000 gives the flag and an empty key, 1001 gives "account 1001",
// and no account gives "address " and the remote IP, or nothing after it once the peer has gone.
Peer peer_of(int connected_fd, std::optional<uid_t> account, uid_t own_account) {
  if (!account) return {.key = "address " + remote_address(connected_fd)};
  if (*account == own_account) return {.own_account = true};
  return {.key = "account " + std::to_string(*account)};
}

}  // namespace

void identify_peers(std::span<const int> connected_fds, uid_t own_account, PeerLookup& lookup,
                    const std::function<void(std::size_t index, Peer peer)>& told) {
  // The two lists run in step: when connections 1 and 3 need the tables, pair 1 of other_ends is
  // told as index 3.
  std::vector<std::size_t> for_the_tables;
  std::vector<SocketPair> other_ends;
  for (std::size_t i = 0; i < connected_fds.size(); ++i) {
    DiagnosedPeer diagnosed = diagnose_loopback_peer(connected_fds[i], lookup.diagnostics);
    if (diagnosed.needs_tables) {
      for_the_tables.push_back(i);
      other_ends.push_back(diagnosed.other_end);
    } else {
      told(i, peer_of(connected_fds[i], diagnosed.uid, own_account));
    }
  }
  // Spares the pass over the tables when the diagnostics settled every connection.
  if (for_the_tables.empty()) return;
  lookup.tables.owners(other_ends, [&](std::size_t pair, std::optional<uid_t> account) {
    const std::size_t index = for_the_tables[pair];
    told(index, peer_of(connected_fds[index], account, own_account));
  });
}

}  // namespace qel::desktop
