#pragma once
// The browser bridge: an agent, known by its seat, posts one browser command; the bridge checks
// the seat, the command and the person's grant, announces on the presence socket what the agent
// is about to do, relays the command, journals the outcome in <QEL_HOME>/vesk-remote.jsonl and
// answers with the daemon's reply. Commands carrying a `grant` take the gated lane, whose broker
// judges the signed grant itself. Every answer tells whether retrying is safe: a 503 or an
// `ok` false object names an undelivered command or an outcome that is unknown.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/vesk/rail.h"

namespace qel::desktop::vesk {

// A JSON value with status 200 (`text` empty), or a status with a plain-text sentence (or the
// daemon's JSON written out as text).
struct BrowseAnswer {
  int status = 200;
  nlohmann::json value;
  std::string text;
  bool is_json() const { return status == 200 && text.empty(); }
};

using Delivery = std::function<RailResult(const nlohmann::json& command, bool gated)>;

BrowseAnswer browse_using(std::string_view seat, nlohmann::json command, const Delivery& deliver);

// browse_using with `rail`.
BrowseAnswer browse(std::string_view seat, nlohmann::json command);

// The gated lane: deliver to the broker; both failure kinds become 200 `ok` false objects.
BrowseAnswer signed_browse(const nlohmann::json& command, const Delivery& deliver);

// Seconds left on the seat's newest unexpired grant of `scope` in <QEL_HOME>/grants.json.
std::optional<std::uint64_t> granted(std::string_view seat, std::string_view scope);

// A short sentence of what the command does ("opening https://...", "typing 12 characters").
std::string describe(const nlohmann::json& command);

// Unix seconds (0 before the epoch).
std::uint64_t now();

}  // namespace qel::desktop::vesk
