#pragma once
// Where the workspace is: its origin "http://127.0.0.1:<port>" and the whole URL with the
// capability in its fragment. Built from the service's address line or the pinned file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::app {

struct WorkspaceAddress {
  std::string home;    // never logged: it carries the capability
  std::string origin;  // "http://127.0.0.1:" + decimal port
  std::uint16_t port = 0;
};

// A URL counts only when it parses, its host is exactly "127.0.0.1" and it carries a port.
std::optional<WorkspaceAddress> loopback_workspace(std::string_view url);

// The workspace origin test: scheme http, host "127.0.0.1", and "http://127.0.0.1:" + its
// port (0 when it has none) equal to `origin`. No origin yet: false.
bool is_workspace(std::string_view url, const std::optional<std::string>& origin);

}  // namespace qel::app
