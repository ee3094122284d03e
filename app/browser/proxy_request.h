#pragma once
// The head of a request that a web view sends to its proxy: either "CONNECT host:port" (a
// tunnel, for https and secure WebSockets) or a request with an absolute "http://" URI, which
// is passed on in origin form ("GET /path HTTP/1.1") with the proxy's own headers and the
// connection's hop-by-hop fields removed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::app::browser {

struct ProxyRequest {
  bool tunnel = false;    // CONNECT
  std::string method;
  std::string host;       // lower-cased, an IPv6 literal keeps its brackets
  std::uint16_t port = 0;
  // For a plain request: the head to send to the origin server, ending "\r\n\r\n". A request
  // for a protocol upgrade keeps its Connection field; any other leaves the connection to the
  // defaults of its version, so it can carry the next request to the same server.
  std::string forwarded_head;
  bool upgrade = false;
  // The browser asked to close the connection after this answer.
  bool close = false;
};

// Reads a complete head (up to and including the blank line). None for anything malformed, an
// unsupported scheme or a missing or invalid port.
std::optional<ProxyRequest> read_proxy_request(std::string_view head);

// A host name a page may ask the guard for: ASCII letters, digits, "-", "_" and ".", and the
// public-web test's rules (a dot, no local suffix, not a numeric form).
bool guard_host_allowed(std::string_view host);

}  // namespace qel::app::browser
