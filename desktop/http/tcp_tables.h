#pragma once
// The kernel's text tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6), for a kernel
// without socket diagnostics. The tables list every socket of the machine, so a pass over them
// takes time that grows with the machine's connections (a tenth of a second with tens of
// thousands on a busy machine): one pass answers every connection asked about at once, and is
// for threads that may wait. A pass reads the tables one row at a time, so its memory stays at
// one row.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace qel::desktop {

// A socket by its own address and its peer's, both of one family.
struct SocketPair {
  sockaddr_storage own{};
  sockaddr_storage peer{};
};

// The two tables, opened as this is made and kept open, so that a pass opens nothing: also at
// the descriptor limit. Each pass reads them anew from their start. One thread at a time. A table
// that could not be opened is tried again at each pass.
class TcpTables {
 public:
  TcpTables();
  ~TcpTables();
  TcpTables(const TcpTables&) = delete;
  TcpTables& operator=(const TcpTables&) = delete;

  // For each pair, its owner as `tcp_table_owners` below tells it, told as there.
  void owners(std::span<const SocketPair> pairs,
              const std::function<void(std::size_t pair, std::optional<uid_t>)>& told);

 private:
  int ipv4_ = -1;
  int ipv6_ = -1;
};

// For each pair, the account of that socket while its connection is live: an established one,
// or one still in a listener's queue, which the tables name by the listener's account. None when
// no table lists it live: a side that has closed may linger as a time-wait entry, which names
// uid 0 whoever held it. An IPv4 pair is looked for among IPv4 sockets and then among IPv6
// sockets, which list an IPv4 connection under IPv4-mapped addresses. Each table is read at most
// once, whatever the number of pairs.
std::vector<std::optional<uid_t>> tcp_table_owners(std::span<const SocketPair> pairs);
// The same, told pair by pair (its index and owner) as soon as a row answers it, so that no pair
// waits for the rest of the pass; the pairs no table lists are told at the end.
void tcp_table_owners(std::span<const SocketPair> pairs,
                      const std::function<void(std::size_t pair, std::optional<uid_t>)>& told);

}  // namespace qel::desktop
