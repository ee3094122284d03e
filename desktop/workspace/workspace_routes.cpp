/*
 * Answers reads and changes of the tile layout and the open tabs over HTTP, with both stores kept
 * under app.lasting_dir. A read takes the store's hold before loading, while a change has its body
 * decoded first and is then passed to the store's apply. Errors from hold and apply go through
 * refusal, which separates a busy store from other failures. Exceptions thrown inside the
 * handlers' try blocks end as the plain failed() answer.
 */
#include "desktop/workspace/workspace_routes.h"

#include "desktop/app.h"
#include "desktop/http/body.h"
#include "desktop/http/descriptor_turns.h"
#include "desktop/workspace/layout_store.h"
#include "desktop/workspace/tabs_store.h"

namespace qel::desktop {
namespace {

HttpResponse owner_required() { return HttpResponse::text(403, "Owner workspace required"); }

// A store that another service on this state directory keeps held past the hold's patience
// (that process stopped in the middle, for instance) is answered as unavailable for now.
HttpResponse refusal(const Error& error) {
  if (store_busy(error)) {
    return HttpResponse::text(
        503, "Workspace state is in use by another QEL process; try again shortly");
  }
  return failed();
}

HttpResponse layout_get(App& app, const HttpRequest&) {
  // Checked before the store is touched, so an attach-only service neither waits for the hold nor
  // reads the layout.
  if (app.attach_only) return owner_required();
  try {
    // Kept in a named local so that it lasts until the try block ends; a temporary would be gone
    // before load reads the store.
    auto held = workspace_layout::hold(app.lasting_dir);
    if (!held) return refusal(held.error());
    auto snapshot = workspace_layout::load(app.lasting_dir);
    if (!snapshot) return failed();
    return HttpResponse::json(workspace::byte_ordered(*snapshot).dump());
  } catch (...) {
    return failed();
  }
}

HttpResponse layout_mutate(App& app, const HttpRequest& request) {
  auto mutation = decoded_body(request, workspace_layout::decode_mutation);
  if (!mutation) return mutation.error();
  if (app.attach_only) return owner_required();
  try {
    auto applied = workspace_layout::apply(app.lasting_dir, *mutation);
    if (!applied) return refusal(applied.error());
    // A conflict is not an error here: the snapshot goes out in the same form, only with 409 in
    // place of 200.
    return HttpResponse::json(workspace::byte_ordered(applied->snapshot).dump(),
                              applied->conflict ? 409 : 200);
  } catch (...) {
    return failed();
  }
}

// The tabs store answers the same in shared view.
HttpResponse tabs_get(App& app, const HttpRequest&) {
  try {
    // Declared before the hold, so it is given up after it: locals are destroyed in reverse order.
    DescriptorTurn turn(TurnFor::files);
    if (!turn) return failed();
    auto held = workspace_tabs::hold(app.lasting_dir);
    if (!held) return refusal(held.error());
    auto snapshot = workspace_tabs::load(app.lasting_dir);
    if (!snapshot) return failed();
    auto answer = workspace_tabs::answer(app.lasting_dir, *snapshot);
    if (!answer) return failed();
    return HttpResponse::json(answer->dump());
  } catch (...) {
    return failed();
  }
}

HttpResponse tabs_mutate(App& app, const HttpRequest& request) {
  auto mutation = decoded_body(request, workspace_tabs::decode_mutation);
  if (!mutation) return mutation.error();
  try {
    DescriptorTurn turn(TurnFor::files);
    if (!turn) return failed();
    // No hold is taken here; a busy store comes back as an error of apply, and refusal turns it
    // into the 503.
    auto snapshot = workspace_tabs::apply(app.lasting_dir, *mutation);
    if (!snapshot) return refusal(snapshot.error());
    auto answer = workspace_tabs::answer(app.lasting_dir, *snapshot);
    if (!answer) return failed();
    return HttpResponse::json(answer->dump());
  } catch (...) {
    return failed();
  }
}

}  // namespace

void add_workspace_routes(std::vector<Route>& routes) {
  routes.push_back({.method = "GET", .pattern = "/api/workspace-layout", .handler = layout_get});
  routes.push_back(
      {.method = "POST", .pattern = "/api/workspace-layout", .handler = layout_mutate});
  routes.push_back({.method = "GET", .pattern = "/api/workspace-tabs", .handler = tabs_get});
  routes.push_back({.method = "POST", .pattern = "/api/workspace-tabs", .handler = tabs_mutate});
}

}  // namespace qel::desktop
