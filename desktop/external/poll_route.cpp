// POST /api/external/{device}/{id}/view: the six operations of the poll views.
#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "desktop/external/hosts.h"
#include "desktop/external/poll.h"
#include "desktop/external/poll_pump.h"
#include "desktop/external/random_id.h"
#include "desktop/http/body.h"

namespace qel::desktop::external_poll {
namespace {

using nlohmann::json;

// With the replace handler, bytes that are not valid UTF-8 in a control frame become U+FFFD; the
// default handler would throw.
HttpResponse reply(const json& value) {
  return HttpResponse::json(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

struct Target {
  App& app;
  const std::string& device;
  const std::string& session;
};

HttpResponse open(const Target& target) {
  auto found = external::host(target.app, target.device);
  if (!found) return found.error();
  // An early refusal that spares the connection attempt. Other requests may fill the places during
  // that wait, so insert checks again.
  if (!target.app.views.prune_and_check()) return HttpResponse::text(429, "Too many terminal views");
  auto view = std::make_shared<View>();
  view->host = target.device;
  view->session = target.session;
  auto pump = Pump::connect(*found, target.session, view);  // no lock held while it waits
  if (!pump) return bad();
  auto id = external::random_id();
  if (!id) {
    pump->abandon();
    return bad();
  }
  // Must be set before insert makes the view findable and before the pump starts, as with_view and
  // the pump both measure idleness from it.
  view->seen = target.app.views.now();
  if (!target.app.views.insert(*id, view)) {
    pump->abandon();
    return HttpResponse::text(429, "Too many terminal views");
  }
  pump->start([&views = target.app.views] { return views.now(); });
  return reply({{"view", *id}});
}

HttpResponse read(View& view, std::uint64_t after) {
  if (after > view.seq) return bad();
  // after acknowledges frames: with 4 to 8 stored and after at 5, frames 4 and 5 are dropped and 6
  // onwards are returned. Repeating the same after yields those frames again.
  while (!view.frames.empty() && view.frames.front().seq <= after) {
    view.buffered -= view.frames.front().bytes.size();
    view.frames.pop_front();
  }
  json frames = json::array();
  std::size_t total = 0;
  for (const Frame& frame : view.frames) {
    // Counts raw bytes, though hexadecimal doubles them in the reply. Four full frames of 32,768
    // reach the limit exactly and a fifth waits for the next read.
    if (total + frame.bytes.size() > PAGE_LIMIT) break;
    total += frame.bytes.size();
    json body = frame.control ? json{{"control", frame.bytes}}
                              : json{{"data", external::hex(frame.bytes)}};
    frames.push_back({{"frame", std::move(body)}, {"seq", frame.seq}});
  }
  // closed can be true while frames beyond this page still wait, so it does not mean that
  // everything was read.
  return reply({{"closed", view.closed}, {"frames", std::move(frames)}});
}

bool one_of(const json& type, std::initializer_list<const char*> names) {
  if (!type.is_string()) return false;
  for (const char* name : names) {
    if (type == name) return true;
  }
  return false;
}

json control_type(const std::optional<json>& control) {
  if (!control || !control->is_object()) return nullptr;
  auto type = control->find("type");
  return type == control->end() ? json(nullptr) : *type;
}

HttpResponse send(App& app, View& view, const std::string& id, const Send& send) {
  if (view.closed) return bad();
  const json type = control_type(send.control);
  // pause, resume and ping pass without typing control, so an observing view can still send them.
  const bool needs_control =
      send.data || one_of(type, {"resize", "claim_resize", "release_resize"});
  if (needs_control) {
    if (auto refusal = app.grants.admit(view.host, view.session, id)) {
      return HttpResponse::text(403, std::string(control::reason(*refusal)));
    }
  }
  Upbound message;
  // Exactly one of data and control must be present. The limit of 65,536 digits decodes to 32,768
  // bytes.
  if (send.data && !send.control && send.data->size() <= DATA_LIMIT) {
    auto bytes = external::unhex(*send.data);
    if (!bytes) return bad();
    message = {true, std::move(*bytes)};
  } else if (!send.data && send.control &&
             one_of(type, {"resize", "claim_resize", "release_resize", "pause", "resume",
                           "ping"})) {
    message = {false, send.control->dump(-1, ' ', false, json::error_handler_t::replace)};
  } else {
    return bad();
  }
  // Refuses instead of waiting for room: the pump needs the lock held here to take a message.
  if (view.pump_gone || view.input.size() >= INPUT_CAPACITY) {
    return HttpResponse::text(429, "Input was not queued");
  }
  view.input.push_back(std::move(message));
  view.input_ready.notify_all();
  return reply({{"queued", true}});
}

// The checks every operation but "open" makes, then the operation under the view's lock.
template <class Apply>
HttpResponse with_view(const Target& target, const std::string& id, Apply&& apply) {
  auto view = target.app.views.find(id);
  if (!view) return bad();
  std::lock_guard lock(view->mutex);
  // Read once the lock is held, so seen never moves backwards when requests overlap.
  const auto now = target.app.views.now();
  // The id alone is not enough: it must be used under the host and session it was opened for. Idle
  // for exactly 30 s still passes.
  if (view->host != target.device || view->session != target.session ||
      now - view->seen > IDLE_LIMIT) {
    return bad();
  }
  // Refreshed after the check, so a refused request does not keep a view alive.
  view->seen = now;
  return apply(*view);
}

HttpResponse dispatch(const Target& target, Operation& operation) {
  App& app = target.app;
  return std::visit(
      [&](auto& op) -> HttpResponse {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, Open>) {
          return open(target);
        } else if constexpr (std::is_same_v<Op, Read>) {
          return with_view(target, op.view, [&](View& view) { return read(view, op.after); });
        } else if constexpr (std::is_same_v<Op, Send>) {
          return with_view(target, op.view,
                           [&](View& view) { return send(app, view, op.view, op); });
        } else if constexpr (std::is_same_v<Op, Close>) {
          return with_view(target, op.view, [&](View& view) {
            view.closed = true;
            // Without this the pump would notice only at its next tick, up to 1 s later.
            view.input_ready.notify_all();
            app.grants.release(view.host, view.session, op.view);
            return reply({{"closed", true}});
          });
        } else if constexpr (std::is_same_v<Op, TakeControl>) {
          return with_view(target, op.view, [&](View& view) {
            if (view.closed) return bad();
            auto taken = app.grants.take(view.host, view.session, op.view, op.takeover);
            if (auto* generation = std::get_if<std::uint64_t>(&taken)) {
              return reply({{"control", true}, {"generation", *generation}});
            }
            return HttpResponse::text(
                409, std::string(control::reason(std::get<control::Refusal>(taken))));
          });
        } else {
          return with_view(target, op.view, [&](View& view) {
            app.grants.release(view.host, view.session, op.view);
            return reply({{"control", false}});
          });
        }
      },
      operation);
}

HttpResponse call(App& app, const HttpRequest& request) {
  auto operation = decoded_body(request, decode_operation);
  if (!operation) return operation.error();
  try {
    // The size test must come first, as params[1] is read right after it. The device needs no form
    // check: open looks it up, the other operations compare it with the view's host.
    if (request.params.size() != 2 || !external::valid_session(request.params[1])) return bad();
    return dispatch({app, request.params[0], request.params[1]}, *operation);
  } catch (...) {
    return bad();
  }
}

}  // namespace

// The placeholders supply params[0] and params[1] in the order call expects.
void add_poll_route(std::vector<Route>& routes) {
  routes.push_back(
      {.method = "POST", .pattern = "/api/external/{device}/{id}/view", .handler = call});
}

}  // namespace qel::desktop::external_poll
