/*
 * Builds the service's routes by handing one local vector to each subsystem's function in turn and
 * returning it by value.
 */
#include "desktop/route_table.h"

#include "desktop/agents/agent_routes.h"
#include "desktop/agents/brannic_routes.h"
#include "desktop/e2e/tests_routes.h"
#include "desktop/external/routes.h"
#include "desktop/files/file_routes.h"
#include "desktop/iterm/iterm_route.h"
#include "desktop/peers/device_routes.h"
#include "desktop/presence/presence_routes.h"
#include "desktop/sessions/resource_feed.h"
#include "desktop/sessions/session_routes.h"
#include "desktop/speech/speech_routes.h"
#include "desktop/vault/vault_routes.h"
#include "desktop/vesk/vesk_routes.h"
#include "desktop/workspace/workspace_routes.h"

namespace qel::desktop {

// Each subsystem adds its routes with one call here, in the order of the table.
std::vector<Route> route_table() {
  // The vector starts empty on each call and nothing is cached here, so a second call runs all the
  // functions again and gives its caller a separate table.
  std::vector<Route> routes;
  add_session_routes(routes);
  add_file_routes(routes);
  add_iterm_routes(routes);
  add_resource_routes(routes);
  add_device_routes(routes);
  add_workspace_routes(routes);
  add_agent_routes(routes);
  add_vault_routes(routes);
  add_speech_routes(routes);
  // This function sits in the nested namespace external, hence the qualifier the other calls do
  // without.
  external::add_external_routes(routes);
  add_brannic_routes(routes);
  add_presence_routes(routes);
  add_vesk_routes(routes);
  add_tests_routes(routes);
  return routes;
}

}  // namespace qel::desktop
