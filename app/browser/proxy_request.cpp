/*
 * Turns the head of a proxy request into the server to reach and, for a plain request, the head to
 * pass on. read_proxy_request cuts the request line at its two spaces, lets read_authority fill in
 * host and port, then rebuilds the header fields around a new request line. A failure in a helper
 * refuses the whole request, so a caller gets a complete result or none. guard_host_allowed is a
 * separate check on a bare host name.
 */
#include "app/browser/proxy_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "app/browser/http_message.h"
#include "app/logic/browser_allowed.h"

namespace qel::app::browser {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Five digits cannot overflow `unsigned`, so the range test after parsing is enough: "65535"
// passes, "65536" and "0" do not. The end pointer must reach the end of the text, which refuses
// "80a".
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host", "host:port", "[v6]" or "[v6]:port"; no user information.
bool read_authority(std::string_view authority, std::optional<std::uint16_t> default_port,
                    ProxyRequest& request) {
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // The colons inside a bracketed literal are not port separators, so the port is looked for only
  // after the "]": "[::1]:8080" gives host "[::1]" and port 8080.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      has_port = true;
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  if (host.empty()) return false;
  // A colon with nothing after it still counts as a port and is refused by read_port; the default
  // applies only when there is no colon.
  if (has_port) {
    const auto value = read_port(port);
    if (!value) return false;
    request.port = *value;
  } else if (default_port) {
    request.port = *default_port;
  } else {
    return false;
  }
  request.host = lower(host);
  return true;
}

bool hop_by_hop(std::string_view name) {
  return equal_ignoring_case(name, "connection") || equal_ignoring_case(name, "proxy-connection") ||
         equal_ignoring_case(name, "keep-alive") || equal_ignoring_case(name, "proxy-authorization");
}

}  // namespace

std::optional<ProxyRequest> read_proxy_request(std::string_view head) {
  // This also guarantees that the search for the first line end below succeeds.
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return std::nullopt;
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space + 1);
  // Exactly two spaces are accepted, so a target cannot contain one and shift the version.
  if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
      line.find(' ', second_space + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = line.substr(second_space + 1);
  if (method.empty() || target.empty() || version.substr(0, 5) != "HTTP/") return std::nullopt;

  ProxyRequest request;
  request.method = std::string(method);
  if (method == "CONNECT") {
    request.tunnel = true;
    // A tunnel has no default port: "example.org:443" is read, "example.org" is refused.
    // forwarded_head stays empty.
    if (!read_authority(target, std::nullopt, request)) return std::nullopt;
    return request;
  }

  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() || !equal_ignoring_case(target.substr(0, scheme.size()), scheme))
    return std::nullopt;
  const std::string_view rest = target.substr(scheme.size());
  const auto authority_end = rest.find_first_of("/?#");
  if (!read_authority(rest.substr(0, authority_end), 80, request)) return std::nullopt;
  std::string path = authority_end == std::string_view::npos ? "/" : std::string(rest.substr(authority_end));
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (const auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);

  std::string headers;
  bool upgrade = false;
  std::string connection;
  // The Connection value is kept aside before the field is dropped, because an upgrade needs it
  // again below. The Upgrade field itself is not dropped and reaches the server.
  const bool fields_read = for_each_field(head, [&](std::string_view name, std::string_view value) {
    if (equal_ignoring_case(name, "upgrade")) upgrade = true;
    if (equal_ignoring_case(name, "connection") || equal_ignoring_case(name, "proxy-connection")) {
      if (equal_ignoring_case(value, "close")) request.close = true;
      if (equal_ignoring_case(name, "connection")) connection = std::string(value);
    }
    if (hop_by_hop(name)) return;
    headers.append(name).append(": ").append(value).append("\r\n");
  });
  if (!fields_read) return std::nullopt;
  request.forwarded_head = std::string(method) + ' ' + path + ' ' + std::string(version) + "\r\n" + headers;
  request.upgrade = upgrade;
  // An upgrade takes precedence over a wish to close, so at most one Connection field is written
  // here.
  if (upgrade) request.forwarded_head += "Connection: " + (connection.empty() ? std::string("Upgrade") : connection) + "\r\n";
  else if (request.close) request.forwarded_head += "Connection: close\r\n";
  request.forwarded_head += "\r\n";
  return request;
}

// The characters are checked before the name is put into a URL: a "/", "@" or ":" would otherwise
// change which part of that URL is the host.
bool guard_host_allowed(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return browser_allowed("http://" + std::string(host) + "/");
}

}  // namespace qel::app::browser
