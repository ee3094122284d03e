/*
 * Turns `bn` runs into JSON replies, with `run_json` as the common step that passes on a runner
 * failure and refuses text that is not JSON. What follows differs: `rooms` and `waiting` build a
 * new, smaller object, `inbox` adds the seat, `message` compares the id, and `thread_page` and
 * `room_view` return the document as parsed. The seat is looked up again for each read, before
 * `bn` is started.
 */
#include "desktop/agents/brannic_reads.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "desktop/agents/brannic_client.h"
#include "desktop/agents/room_name.h"

namespace qel::desktop::decide {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* NO_SEAT_CONFIGURED = "No owner Brannic seat configured on this device";
constexpr const char* SEAT_UNAVAILABLE = "Owner Brannic seat unavailable";

// Runs `bn` with the handle already checked and parses its output, or the sentences.
Reply run_json(std::string_view verb, const std::vector<std::string>& arguments,
               std::chrono::milliseconds timeout, const char* not_json) {
  // The verb here only labels the failure note; the subcommand that `bn` gets is the first element
  // of `arguments`.
  auto output = run(verb, arguments, timeout);
  if (!output) return output.error();
  json document = json::parse(*output, nullptr, false);
  // Only a syntax error is caught here. A bare `null` or number is valid JSON and passes, so
  // callers that need a shape test it themselves.
  if (document.is_discarded()) return fail(not_json);
  return document;
}

// Gives nullptr for a non-object as well as for a missing key, so callers need no type test first.
// The pointer leads into `object` and must not outlive it.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

json member_or_null(const json& object, const char* key) {
  const json* value = member(object, key);
  return value ? *value : json(nullptr);
}

}  // namespace

bool valid_id(std::string_view id) {
  // Ids are handed to `bn` as plain arguments, where a leading "-" could be taken for an option.
  if (id.empty() || id.size() > 80 || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
  });
}

// The prefix alone is enough: "OBS-" with nothing after it passes.
bool valid_thread_id(std::string_view id) { return valid_id(id) && id.starts_with("OBS-"); }

bool valid_room_view(std::string_view view) {
  return view == "river" || view == "state" || view == "tasks";
}

bool room_argument(std::string_view room) { return valid_room(room) && room.front() != '-'; }

// Entries without a valid room name are skipped rather than failing the catalog, and names keep
// the order `bn` gave them.
Reply rooms() {
  auto seat = handle();
  if (!seat) return fail(NO_SEAT_CONFIGURED);
  auto catalog = run_json("hallway", {"hallway", "--json"}, 10s, "Invalid room catalog");
  if (!catalog) return catalog;
  const json* listed = member(*catalog, "rooms");
  if (!listed || !listed->is_array()) return fail("Missing room catalog");
  json names = json::array();
  for (const json& entry : *listed) {
    // The limit counts names kept, not entries seen, so skipped entries use up no room.
    if (names.size() == CATALOG_ROOM_LIMIT) break;
    const json* room = member(entry, "room");
    if (room && room->is_string() && valid_room(room->get_ref<const std::string&>())) {
      names.push_back(*room);
    }
  }
  // `complete` looks at the entries listed, not the names kept: 128 listed is complete and 129 is
  // not, even if some were skipped. Missing `days` or `now_ms` become null.
  return json{{"rooms", std::move(names)},
              {"days", member_or_null(*catalog, "days")},
              {"as_of", member_or_null(*catalog, "now_ms")},
              {"complete", listed->size() <= CATALOG_ROOM_LIMIT}};
}

Reply inbox() {
  auto seat = handle();
  if (!seat) return fail(SEAT_UNAVAILABLE);
  auto document = run_json("inbox", {"inbox", "--older", "--limit", "100", "--json"}, 25s,
                           "Invalid Brannic inbox");
  if (!document) return document;
  const json* asks = member(*document, "asks");
  const json* for_me = member(*document, "for_me");
  // Both members are required with their types, so a client can rely on them. The reply is then
  // the whole document, with `seat` set to the local handle over any value already there.
  if (!asks || !asks->is_object() || !for_me || !for_me->is_array()) {
    return fail("Unsupported Brannic inbox response");
  }
  (*document)["seat"] = *seat;
  return document;
}

Reply waiting() {
  auto seat = handle();
  if (!seat) return fail("no owner Brannic seat on this device (QEL_OWNER_BN_HOME)");
  auto document = run_json("asks", {"asks", "--seat", *seat, "--json"}, 20s,
                           "Brannic sent something that is not JSON");
  if (!document) return document;
  std::vector<json> items;
  // A missing or wrongly typed list counts as empty, not as a failure.
  if (const json* listed = member(*document, "waiting_on_me"); listed && listed->is_array()) {
    items.assign(listed->begin(), listed->end());
  }
  // Text, negative and fractional times give no key, so one odd item cannot make the sort throw.
  auto key = [](const json& item) -> std::optional<std::uint64_t> {
    const json* created = member(item, "created_ms");
    if (!created || !created->is_number_unsigned()) return std::nullopt;
    return created->get<std::uint64_t>();
  };
  // Sorts newest first. An empty optional compares below every number, so items without a usable
  // time go last: times 5, none, 9 come out as 9, 5, none. The stable sort keeps the order of `bn`
  // among equals.
  std::stable_sort(items.begin(), items.end(),
                   [&](const json& a, const json& b) { return key(a) > key(b); });
  return json{{"seat", *seat},
              {"items", json(std::move(items))},
              {"now_ms", member_or_null(*document, "now_ms")}};
}

Reply message(std::string_view id) {
  if (!valid_id(id)) return fail("Invalid source id");
  // Only the presence of a seat matters here; its name is not sent.
  if (!handle()) return fail(SEAT_UNAVAILABLE);
  auto document =
      run_json("get", {"get", std::string(id), "--json"}, 15s, "Invalid Brannic source");
  if (!document) return document;
  const json* found = member(*document, "id");
  // The document must carry the very id that was asked for, so an answer about another message is
  // not passed on.
  if (!found || !found->is_string() || found->get_ref<const std::string&>() != id) {
    return fail("Brannic source identity mismatch");
  }
  return document;
}

Reply thread_page(std::string_view id, std::optional<std::int64_t> before) {
  if (!valid_thread_id(id) || (before && *before < 1)) return fail("Invalid thread cursor or id");
  if (!handle()) return fail(SEAT_UNAVAILABLE);
  std::vector<std::string> arguments = {"get",    std::string(id), "--thread",
                                        "--json", "--limit",       "25"};
  // The cursor is added only when given: 40 appends "--before" and "40" as two arguments.
  if (before) arguments.insert(arguments.end(), {"--before", std::to_string(*before)});
  return run_json("get", arguments, 10s, "Thread page unavailable");
}

Reply room_view(std::string_view room, std::string_view view) {
  if (!room_argument(room)) return fail("Invalid room");
  if (!valid_room_view(view)) return fail("Unknown room view");
  if (!handle()) return fail(NO_SEAT_CONFIGURED);
  const std::string name(room);
  if (view == "river") {
    return run_json("read", {"read", name, "--limit", "50", "--state", "all", "--json"}, 10s,
                    "Brannic response was not JSON");
  }
  if (view == "state") {
    return run_json("state", {"state", name, "--json"}, 10s, "Brannic response was not JSON");
  }
  // Only "tasks" is left at this point, because `valid_room_view` admitted three names and two
  // have returned. A new view name needs its own branch above, or it would get the cards.
  return run_json("cards",
                  {"cards", "--room", name, "--status", "open", "--limit", "2000", "--json"}, 10s,
                  "Brannic response was not JSON");
}

}  // namespace qel::desktop::decide
