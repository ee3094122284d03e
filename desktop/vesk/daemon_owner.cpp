#include "desktop/vesk/daemon_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qel::desktop::vesk {
namespace {

constexpr std::string_view ESTABLISHED = "01";
constexpr std::string_view SYN_RECEIVED = "03";

// "0100007F:1F91": the address words as the kernel prints them (each 32-bit word in host
// order), then the port.
std::string proc_form(const sockaddr_storage& address) {
  char text[64];
  std::string out;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::uint32_t word = 0;
    std::memcpy(&word, &v4.sin_addr, 4);
    std::snprintf(text, sizeof text, "%08X:%04X", word, ntohs(v4.sin_port));
    return text;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const char*>(&v6.sin6_addr) + 4 * i, 4);
    std::snprintf(text, sizeof text, "%08X", word);
    out += text;
  }
  std::snprintf(text, sizeof text, ":%04X", ntohs(v6.sin6_port));
  return out + text;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(int connected_fd) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mine_length = sizeof mine, theirs_length = sizeof theirs;
  if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0 ||
      ::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0) {
    return std::nullopt;
  }
  const std::string local = proc_form(theirs), remote = proc_form(mine);
  const char* table = theirs.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream rows(table);
  std::string line;
  std::getline(rows, line);  // the header
  while (std::getline(rows, line)) {
    std::istringstream fields(line);
    std::string slot, row_local, row_remote, state, queues, timer, retransmits;
    uid_t uid = 0;
    if (!(fields >> slot >> row_local >> row_remote >> state >> queues >> timer >> retransmits >>
          uid)) {
      continue;
    }
    if (row_local != local || row_remote != remote) continue;
    // A side that has already closed may be a time-wait entry, which the kernel prints as uid 0
    // whoever held it: only a live connection names its owner.
    if (state != ESTABLISHED && state != SYN_RECEIVED) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace qel::desktop::vesk
