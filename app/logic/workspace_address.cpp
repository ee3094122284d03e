/*
 * Uses parse_url to turn a loopback URL into a workspace address, or to compare a URL with a known
 * origin.
 */
#include "app/logic/workspace_address.h"

#include "app/logic/url.h"

namespace qel::app {

std::optional<WorkspaceAddress> loopback_workspace(std::string_view text) {
  const auto url = parse_url(text);
  if (!url || url->host != "127.0.0.1" || !url->port) return std::nullopt;
  // The origin is rebuilt from the parsed number, so a port written "0080" becomes ":80" and
  // matches in is_workspace.
  return WorkspaceAddress{std::string(text), "http://127.0.0.1:" + std::to_string(*url->port),
                          *url->port};
}

bool is_workspace(std::string_view text, const std::optional<std::string>& origin) {
  if (!origin) return false;
  const auto url = parse_url(text);
  if (!url || url->scheme != "http" || url->host != "127.0.0.1") return false;
  return *origin == "http://127.0.0.1:" + std::to_string(url->port.value_or(0));
}

}  // namespace qel::app
