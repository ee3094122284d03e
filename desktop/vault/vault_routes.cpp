/*
 * Answers POST /api/vault by turning a JSON body into one vault action and its reply. The body is
 * decoded and checked first, then a shared view is turned away, and only then is the vault
 * consulted. For a run, the program is hashed without the vault's mutex; the mutex is then taken
 * for the action itself, so `release`, the launch and `launched` happen as one sequence.
 * Successful list, put and delete requests all answer with the current listing, which holds names
 * and no values. Vault failures mostly become the general `failed()` reply, so their own sentences
 * do not reach the client.
 */
#include "desktop/vault/vault_routes.h"

#include <mutex>
#include <set>

#include "desktop/app.h"
#include "desktop/http/body.h"
#include "desktop/vault/launch.h"
#include "desktop/vault/program_hashing.h"

namespace qel::desktop {
namespace {

constexpr const char* SHARED_VIEW = "Shared view cannot access vault";
constexpr const char* UNAVAILABLE =
    "Vault unavailable: unlock Secret Service and close other QEL windows, then reopen QEL.";
// Followed by the folder and UNSAFE_FOLDER_END: where the vault did not open for its folder.
constexpr const char* UNSAFE_FOLDER = "Vault unavailable: unsafe vault directory ";
constexpr const char* UNSAFE_KEY_FOLDER = "Vault unavailable: unsafe vault key directory ";
constexpr const char* UNSAFE_FOLDER_END =
    " (it must be a directory owned by this user, not a symbolic link); fix it, then reopen QEL.";
constexpr const char* NOT_A_PROGRAM = "Vault can only run a regular file";
constexpr std::size_t ARGUMENT_LIMIT = 128;

Result<std::string> text_field(const nlohmann::json& body, const char* key) {
  auto found = body.find(key);
  if (found == body.end()) return fail(std::string("missing field `") + key + "`");
  if (!found->is_string())
    return fail(std::string("invalid type for `") + key + "`, expected a string");
  return found->get<std::string>();
}

Result<std::vector<std::string>> texts_field(const nlohmann::json& body, const char* key) {
  auto found = body.find(key);
  if (found == body.end()) return fail(std::string("missing field `") + key + "`");
  if (!found->is_array())
    return fail(std::string("invalid type for `") + key + "`, expected a sequence");
  std::vector<std::string> texts;
  for (const auto& item : *found) {
    if (!item.is_string())
      return fail(std::string("invalid type in `") + key + "`, expected a string");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// `allowed` is a by-value copy, so "action" can be added here and callers list just their own
// fields. A "put" carrying `command` fails with "unknown field `command`".
Status only_keys(const nlohmann::json& body, std::set<std::string> allowed) {
  allowed.insert("action");
  for (const auto& [key, value] : body.items()) {
    if (!allowed.contains(key)) return fail("unknown field `" + key + "`");
  }
  return {};
}

// The 503 of a service without a vault: the folder that kept it closed, where one did.
HttpResponse unavailable() {
  auto unsafe = vault::unsafe_default_folder();
  if (!unsafe) return HttpResponse::text(503, UNAVAILABLE);
  return HttpResponse::text(503, (unsafe->of_key ? UNSAFE_KEY_FOLDER : UNSAFE_FOLDER) +
                                     unsafe->path.string() + UNSAFE_FOLDER_END);
}

HttpResponse list_reply(const vault::Vault& vault) {
  return HttpResponse::json(vault.list().dump());
}

// `vault_api` asks this before hashing and `run` asks again before releasing, so both must use the
// same rule. `/usr/bin/env` with 128 arguments passes; `env`, or 129 arguments, does not.
bool runnable(const VaultRequest& request) {
  return request.command.starts_with("/") && request.args.size() <= ARGUMENT_LIMIT;
}

HttpResponse run(App& app, vault::Vault& vault, const VaultRequest& request,
                 const Result<vault::HashedProgram>& program) {
  if (!runnable(request)) return failed();
  // A failed hash is passed on as it is: `release` reports it after checking the names. A
  // successful release therefore implies that `program` holds a value, which the dereference below
  // relies on.
  auto released = vault.release(request.secrets, program, request.args);
  // This one failure is picked out by its message and gets a 400 with its own text; the others
  // share the general reply.
  if (!released && released.message() == vault::NOT_A_REGULAR_FILE) {
    return HttpResponse::text(400, NOT_A_PROGRAM);
  }
  if (!released) return failed();
  auto session = vault::launch_with_secrets(app.session_binary, app.state_dir, *program,
                                            request.args, *released);
  if (!session) return failed();
  if (!vault.launched(*session)) return failed();
  return HttpResponse::json(nlohmann::json{{"session", *session}}.dump());
}

}  // namespace

Result<VaultRequest> decode_vault_request(const nlohmann::json& body) {
  if (!body.is_object()) return fail("invalid type: expected struct VaultRequest");
  auto action = text_field(body, "action");
  if (!action) return action.error();
  VaultRequest request;
  // Returns the request as constructed, so its defaults must stand for "list". Extra fields are
  // not checked on this path, unlike the other actions.
  if (*action == "list") return request;
  if (*action == "put") {
    QEL_TRY(only_keys(body, {"name", "value"}));
    auto name = text_field(body, "name");
    if (!name) return name.error();
    auto value = text_field(body, "value");
    if (!value) return value.error();
    request.action = VaultRequest::Action::put;
    request.name = std::move(*name);
    request.value = std::move(*value);
    return request;
  }
  if (*action == "delete") {
    QEL_TRY(only_keys(body, {"name"}));
    auto name = text_field(body, "name");
    if (!name) return name.error();
    request.action = VaultRequest::Action::remove;
    request.name = std::move(*name);
    return request;
  }
  if (*action == "run") {
    QEL_TRY(only_keys(body, {"command", "args", "secrets"}));
    auto command = text_field(body, "command");
    if (!command) return command.error();
    auto args = texts_field(body, "args");
    if (!args) return args.error();
    auto secrets = texts_field(body, "secrets");
    if (!secrets) return secrets.error();
    request.action = VaultRequest::Action::run;
    request.command = std::move(*command);
    request.args = std::move(*args);
    request.secrets = std::move(*secrets);
    return request;
  }
  return fail("unknown variant, expected one of `list`, `put`, `delete`, `run`");
}

HttpResponse vault_api(App& app, const HttpRequest& request) {
  auto body = json_body(request);
  if (!body) return body.error();
  auto decoded = decode_vault_request(*body);
  if (!decoded) return wrong_shape(decoded.message());
  VaultRequest& vault_request = *decoded;
  // Comes after decoding, so a malformed body gets the shape error even in a shared view.
  if (app.attach_only) return HttpResponse::text(403, SHARED_VIEW);
  // Hashed before the lock, which a program on a stalled file system would otherwise hold.
  Result<vault::HashedProgram> program = fail("no program");
  if (vault_request.action == VaultRequest::Action::run && runnable(vault_request)) {
    // The vault is opened, or not, once at start-up: without one nothing is read.
    {
      // The inner scope ends the lock before hashing starts, so other vault requests can proceed
      // meanwhile.
      std::lock_guard lock(app.vault.mutex);
      if (!app.vault.value) return unavailable();
    }
    program = vault::hash_program_unless_stopping(vault_request.command);
  }
  // Held for the whole request, the launch included: vault requests go one at a time.
  std::lock_guard lock(app.vault.mutex);
  // For a run this repeats the check above, because the mutex was released in between; for the
  // other actions it is the first one.
  if (!app.vault.value) return unavailable();
  auto& vault = *app.vault.value;
  // Starts as the failure reply, so a put or delete that the vault refuses needs no branch of its
  // own.
  HttpResponse reply = failed();
  switch (vault_request.action) {
    case VaultRequest::Action::list:
      reply = list_reply(vault);
      break;
    case VaultRequest::Action::put:
      if (vault.put(vault_request.name, vault_request.value)) reply = list_reply(vault);
      break;
    case VaultRequest::Action::remove:
      if (vault.remove(vault_request.name)) reply = list_reply(vault);
      break;
    case VaultRequest::Action::run:
      reply = run(app, vault, vault_request, program);
      break;
  }
  // `put` has made its own copy by now, so the request's plaintext is cleared whether or not the
  // action succeeded.
  vault::wipe(vault_request.value);
  return reply;
}

void add_vault_routes(std::vector<Route>& routes) {
  Route route;
  route.method = "POST";
  route.pattern = "/api/vault";
  route.handler = vault_api;
  routes.push_back(std::move(route));
}

}  // namespace qel::desktop
