/*
 * Fills the kernel's TCP tables with idle loopback connections and counts the rows there. The
 * constructor splits the wanted rows into pairs among child processes, each of which runs hold()
 * and reports over a pipe. wait_filled() collects those reports, and the destructor tells the
 * children to stop.
 */
#include "bench/desktop/table_rows.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace qel::desktop::testing {
namespace {

// In the child: a listener of its own and `pairs` connections to it, each accepted; reports
// one byte when they are all open (none when one could not be), then holds them until stopped.
[[noreturn]] void hold(std::size_t pairs, int report, int stop) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = ipv4_address("127.0.0.1");
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::_exit(1);
  }
  // The kernel completes each connect through the listener's queue, so one thread can connect
  // first and accept afterwards. The descriptors are not kept: they stay open until the process
  // exits.
  for (std::size_t i = 0; i < pairs; ++i) {
    if (open_connection(address, sockaddr_in{}, true) < 0) ::_exit(1);
    if (::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) ::_exit(1);
  }
  (void)!::write(report, "f", 1);
  char byte;
  (void)!::read(stop, &byte, 1);
  ::_exit(0);
}

}  // namespace

TableRows::TableRows(std::size_t rows) {
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  // Both ends of a pair live in one child, hence the halving; 64 descriptors are left for other
  // uses. With a limit of 1,024 a child holds 480 pairs, so 40,000 rows take 42 children.
  const std::size_t each = std::max<std::size_t>(1, (descriptors.rlim_cur - 64) / 2);
  for (std::size_t pairs = (rows + 1) / 2; pairs > 0;) {
    const std::size_t these = std::min(each, pairs);
    holders_.push_back(std::make_unique<StoppableForeignChild>(
        PeerOrigin{}, [these](int report, int stop) { hold(these, report, stop); }));
    pairs -= these;
  }
}

TableRows::~TableRows() {
  for (auto& holder : holders_) holder->stop();
}

bool TableRows::wait_filled() {
  // Blocks on each holder in turn and uses up its single byte, so call this once.
  return std::all_of(holders_.begin(), holders_.end(), [](const auto& holder) {
    char byte = 0;
    return holder->started() && ::read(holder->report(), &byte, 1) == 1;
  });
}

std::size_t tcp_table_rows() {
  std::size_t rows = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) ++rows;
  }
  return rows;
}

}  // namespace qel::desktop::testing
