#pragma once
// POST /api/vault: list, store and delete the owner's secrets, and run a program as a new
// session with chosen secrets in its environment.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/http/http.h"
#include "protocol/result.h"

namespace qel::desktop {

struct VaultRequest {
  enum class Action { list, put, remove, run };
  Action action = Action::list;
  std::string name, value;                 // put, delete
  std::string command;                     // run
  std::vector<std::string> args, secrets;  // run
};

// The body's shape: "list" ignores other keys; "put" {name, value}, "delete" {name} and "run"
// {command, args, secrets} take exactly their keys. The refusal's text for the 422 reply.
Result<VaultRequest> decode_vault_request(const nlohmann::json& body);

HttpResponse vault_api(App& app, const HttpRequest& request);

void add_vault_routes(std::vector<Route>& routes);

}  // namespace qel::desktop
