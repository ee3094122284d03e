/*
 * Both handlers work alike: parse the query, let `binding` turn the session id into an open
 * transcript or a finished reply, then read through that one descriptor. An unbound session gets
 * an ordinary reply with empty lists, while errors and exceptions after the query is parsed end in
 * `failed()`. The handlers keep no state, so the client sends its position with each request.
 */
#include "desktop/agents/agent_routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <variant>

#include "desktop/agents/agent_bindings.h"
#include "desktop/agents/conversation.h"
#include "desktop/agents/route_entries.h"
#include "desktop/agents/transcript_events.h"
#include "desktop/app.h"
#include "desktop/http/query.h"
#include "desktop/sessions/keeper_gateway.h"

namespace qel::desktop {
namespace {

using nlohmann::json;

// Invalid UTF-8 in a string would make a plain `dump` throw; with `replace` it is written as
// U+FFFD instead.
HttpResponse json_reply(const json& value) {
  return HttpResponse::json(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The bound transcript of a checked session: a reply when the request ends here (not bound,
// or the generic failure), else the transcript.
using Binding = std::variant<HttpResponse, agent_log::Transcript>;

// Must be called inside the caller's try block, since `params.at` and the lookups may throw. The
// reason for a failure is dropped here and does not reach the client.
Binding binding(const App& app, const HttpRequest& request, const json& unbound_reply) {
  const std::string& id = request.params.at(0);
  // The id is checked before it is used for the binding lookup, as `bound` requires.
  if (!session_path(app.state_dir, id)) return failed();
  auto transcript = agent_log::bound(app.state_dir, id);
  if (!transcript) return failed();
  if (!*transcript) return json_reply(unbound_reply);
  return std::move(**transcript);
}

HttpResponse events(App& app, const HttpRequest& request) {
  std::optional<std::uint64_t> after, tail;
  if (auto refusal = read_query(request.query, {{"after", &after}, {"tail", &tail}})) {
    return *refusal;
  }
  try {
    auto found = binding(app, request, {{"bound", false}, {"events", json::array()}, {"next", 0}});
    if (auto* reply = std::get_if<HttpResponse>(&found)) return *reply;
    const auto& transcript = std::get<agent_log::Transcript>(found);
    std::uint64_t start = after.value_or(0);
    // `tail` counts only when `after` is absent or zero: `after=500&tail=10` starts at 500, while
    // `after=0&tail=10` starts where `tail_start` says.
    if (start == 0 && tail.value_or(0) > 0) {
      auto tail_begin =
          agent_log::tail_start(transcript.fd(), std::min(*tail, agent_log::TAIL_WINDOW_LIMIT));
      if (!tail_begin) return failed();
      start = *tail_begin;
    }
    auto read = agent_log::read_events(transcript.fd(), start);
    if (!read) return failed();
    // Looked up with the path from the binding just opened. Finding no name is no failure; the
    // member is then null.
    auto mind = agent_log::mind(app.state_dir, request.params.at(0), transcript.path);
    return json_reply({{"bound", true},
                       {"mind", mind ? json(*mind) : json(nullptr)},
                       {"events", std::move(read->events)},
                       {"next", read->next},
                       {"size", read->size}});
  } catch (...) {
    return failed();
  }
}

HttpResponse conversation(App& app, const HttpRequest& request) {
  std::optional<std::uint64_t> before;
  if (auto refusal = read_query(request.query, {{"before", &before}})) return *refusal;
  try {
    auto found =
        binding(app, request,
                {{"bound", false}, {"messages", json::array()}, {"before", 0}, {"hasMore", false}});
    if (auto* reply = std::get_if<HttpResponse>(&found)) return *reply;
    const auto& transcript = std::get<agent_log::Transcript>(found);
    auto page = agent_log::conversation(transcript.fd(), before);
    if (!page) return failed();
    // This goes straight to the response, without the `json_reply` step the events use.
    return HttpResponse::json(agent_log::conversation_reply(*page));
  } catch (...) {
    return failed();
  }
}

}  // namespace

// The `{id}` in both patterns is what the handlers read as `params.at(0)`.
void add_agent_routes(std::vector<Route>& routes) {
  add_route_entries(routes, {{"GET", "/api/sessions/{id}/events", events},
                             {"GET", "/api/sessions/{id}/conversation", conversation}});
}

}  // namespace qel::desktop
