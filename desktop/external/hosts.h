#pragma once
// External terminal hosts: machines that run the existing terminal service, listed by the
// owner in <state_dir>/external-hosts.json. The file is read and checked once at start-up;
// the list then lives in `App.hosts` unchanged for the life of the process and is read
// without a lock. Each host is reached on a loopback port of this computer, usually the local
// end of an SSH forward that desktop/external/tunnels.h keeps up.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/http/http.h"
#include "protocol/result.h"

namespace qel::desktop {

struct App;

namespace external {

inline constexpr std::uint16_t default_remote_port() { return 7431; }
inline constexpr std::size_t MOST_HOSTS = 8;

struct Host {
  std::string id;                        // "external-" ..., at most 32 of [a-z0-9-]
  std::optional<std::string> device_id;  // the paired device it belongs to, by form only
  std::string name;                      // the display-name rule
  std::string url;                       // http://127.0.0.1:<port>[/]
  std::string token;                     // 64 hex digits; never shown or logged
  std::optional<std::string> ssh_alias;  // when present a tunnel is kept up
  std::uint16_t remote_port = default_remote_port();

  // The first rule that fails decides: "invalid external id", "invalid external name",
  // "invalid remote port", "invalid parent device", "invalid SSH alias", the URL's own error,
  // "external host requires explicit IPv4 loopback tunnel", "invalid external credential".
  Status validate() const;

  // One HTTP request to the host's terminal service on a fresh connection, with the token as
  // bearer and no body; 8 s for the whole exchange, no redirects, no proxy. The reply body as
  // JSON, or 502 "Existing terminal service refused the request" (a status outside 2xx) or
  // the unavailable error (no answer in time, a body over 2 MiB or not JSON). Blocks.
  Result<nlohmann::json, HttpResponse> call(std::string_view method, std::string_view path) const;
};

inline constexpr std::size_t CALL_BODY_LIMIT = 2'097'152;

// 502 "Existing terminal service unavailable; no operation retried".
HttpResponse error();

// The port of a host URL that `validate` accepted (0 for any other text).
std::uint16_t url_port(std::string_view url);

// "127.0.0.1:<port>": the URL without "http://" and trailing "/".
std::string authority(const Host& host);

// The hosts of <state_dir>/external-hosts.json, in file order; none when nothing is at the
// path (a dangling link included). The file must be a regular file, not a link, owned by the
// effective user with no group or other bits ("external-hosts.json must be owner-private"),
// hold at most 8 hosts ("too many external hosts"), each valid, with no id twice
// ("duplicate external host").
Result<std::vector<Host>> load(const std::filesystem::path& state_dir);

// The same checks on the file's text.
Result<std::vector<Host>> parse(std::string_view text);

// A copy of the first host whose id is exactly `id`, or 404 "Unknown external host".
Result<Host, HttpResponse> host(const App& app, std::string_view id);

// 8 to 80 bytes, each an ASCII letter, digit, "_" or "-".
bool valid_session(std::string_view id);

}  // namespace external
}  // namespace qel::desktop
