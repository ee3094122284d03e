/*
 * Turns the helper's JSON answer into a launch description without starting anything.
 * broker_launch checks the fields and passes the endpoint to broker_address, whose host and port
 * text then goes into the child's environment. A failed check at either stage gives nullopt, with
 * no reason attached.
 */
#include "app/owner/broker.h"

#include <glib.h>

namespace qel::app::owner {

std::optional<std::string> broker_address(const std::string& endpoint) {
  GUri* uri = g_uri_parse(endpoint.c_str(), G_URI_FLAGS_HAS_PASSWORD, nullptr);
  if (!uri) return std::nullopt;
  // The getters return pointers into the GUri, so the parts are copied before g_uri_unref frees
  // it.
  const std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  const std::string path = g_uri_get_path(uri);
  const int port = g_uri_get_port(uri);
  // These are pointer tests: a part that is present but empty still counts as extra.
  const bool extra = g_uri_get_user(uri) || g_uri_get_password(uri) || g_uri_get_query(uri) ||
                     g_uri_get_fragment(uri);
  g_uri_unref(uri);
  // The parser reports "[::1]" without its brackets.
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
  if (scheme != "http" || !loopback || port < 0 || extra || (path != "" && path != "/"))
    return std::nullopt;
  return (host == "::1" ? "[::1]" : host) + ":" + std::to_string(port);
}

std::optional<HelperLaunch> broker_launch(const nlohmann::json& setup,
                                          const std::filesystem::path& executables,
                                          const std::optional<std::string>& owner_home) {
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto found = setup.find(key);
    if (found == setup.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto config = text("config_path"), home = text("caller_home"), endpoint = text("endpoint");
  // rfind with position 0 looks only at the start, so this refuses relative and empty paths.
  if (!config || !home || !endpoint || config->rfind('/', 0) != 0 || home->rfind('/', 0) != 0)
    return std::nullopt;
  const auto address = broker_address(*endpoint);
  if (!address) return std::nullopt;
  HelperLaunch launch;
  launch.program = executables / "qel-vesk";
  launch.arguments = {"serve", "--grants", *config};
  launch.set_environment = {{"QEL_HOME", *home}, {"QEL_VESK_ADDR", *address}};
  if (owner_home)
    launch.set_environment.emplace_back("BN_HOME", *owner_home);
  else
    launch.unset_environment = {"BN_HOME"};
  launch.pipes = false;
  launch.inherit_stdin = true;
  return launch;
}

}  // namespace qel::app::owner
