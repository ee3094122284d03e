/*
 * Takes one browser command from a seat through its checks to a delivery function and turns the
 * result into a BrowseAnswer. browse_using splits on the command's `grant` key: with it the
 * command goes on unchanged through signed_browse, without it the seat needs a live entry in
 * grants.json and the command is stamped with the seat, announced and then delivered. A missing
 * grant and a delivery, whatever its result, each leave one journal line; the refusals for a bad
 * seat, a bad shape or a stray `signed` key leave none. Nothing is kept in memory between calls,
 * so a changed grants.json counts from the next command on.
 */
#include "desktop/vesk/browse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "desktop/storage/private_file.h"
#include "desktop/presence/journal.h"
#include "desktop/presence/qel_dir.h"
#include "desktop/presence/seat.h"
#include "desktop/presence/socket_push.h"
#include "desktop/text/utf8.h"

namespace qel::desktop::vesk {
namespace {

using nlohmann::json;

// In bytes. read_small_file asks for one byte more, so a file of exactly this size passes and a
// longer one is told apart.
constexpr std::size_t GRANTS_LIMIT = 1'048'576;

// Stays on one line whatever the strings hold, since dump escapes line breaks; the journal's one
// record per line rests on that. Invalid UTF-8 is replaced, where dump's default would throw.
std::string text_of(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Best effort, like every side channel of the bridge.
void presence_line(std::string_view seat, std::string_view say) {
  push_line(qel_dir() / "presence.sock",
            text_of(json{{"kind", "say"}, {"say", say}, {"seat", seat}}));
}

void journal(const json& record) {
  presence::append_private_line(qel_dir() / "vesk-remote.jsonl", text_of(record));
}

// The steady clock keeps a change of the wall clock from making the difference negative, which the
// cast would turn into a huge number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

// Counts Unicode scalars, not bytes, and stops at the first place where next_scalar returns false.
std::size_t characters(std::string_view text) {
  std::size_t count = 0, at = 0;
  char32_t scalar;
  while (at < text.size() && next_scalar(text, at, scalar)) ++count;
  return count;
}

// Any status but 200 moves the body into `text`, so is_json() is false for it: 404 with
// {"error":"no tab"} comes back as that JSON written out.
BrowseAnswer daemon_reply(std::uint16_t status, json body) {
  if (status == 200) return {200, std::move(body), ""};
  return {status, nullptr, text_of(body)};
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto content = read_regular_without_blocking(path, GRANTS_LIMIT + 1);
  if (!content || content->size() > GRANTS_LIMIT) return std::nullopt;
  return content;
}

}  // namespace

std::uint64_t now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// A missing, over-long or malformed file gives none, just like a seat without a grant, so trouble
// with the file refuses the command.
std::optional<std::uint64_t> granted(std::string_view seat, std::string_view scope) {
  std::optional<std::string> text = read_small_file(qel_dir() / "grants.json");
  if (!text) return std::nullopt;
  // With exceptions off, broken text parses to a discarded value, which is no object, so the next
  // line catches it too.
  json document = json::parse(*text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  const std::uint64_t at = now();
  auto grants = document.find("grants");
  if (grants == document.end() || !grants->is_array()) return std::nullopt;
  std::optional<std::uint64_t> latest;
  for (const json& grant : *grants) {
    if (!grant.is_object()) continue;
    auto grant_seat = grant.find("seat"), grant_scope = grant.find("scope");
    auto until = grant.find("until");
    // A malformed entry is skipped alone and the others still count. `until` must be a
    // non-negative integer; a string, a fraction or a negative number does not qualify.
    if (grant_seat == grant.end() || *grant_seat != seat || grant_scope == grant.end() ||
        *grant_scope != scope || until == grant.end() || !until->is_number_unsigned()) {
      continue;
    }
    const auto value = until->get<std::uint64_t>();
    // Strictly later than now, so a grant ending this second is over and the subtraction below
    // cannot wrap. At 1000, entries until 1050 and 1300 give 300.
    if (value > at && (!latest || value > *latest)) latest = value;
  }
  if (!latest) return std::nullopt;
  return *latest - at;
}

// The action is untrusted in type here: without a string action, or for a command that is no
// object, the sentence is built from "act".
std::string describe(const json& command) {
  auto member = [&](const char* name) -> const json* {
    auto found = command.find(name);
    return found == command.end() ? nullptr : &*found;
  };
  const json* action_member = command.is_object() ? member("action") : nullptr;
  const std::string action =
      action_member && action_member->is_string() ? action_member->get<std::string>() : "act";
  if (action == "navigate") {
    const json* url = member("url");
    return "opening " + (url && url->is_string() ? url->get<std::string>() : "a page");
  }
  if (action == "type") {
    const json* text = member("text");
    const std::size_t count =
        text && text->is_string() ? characters(text->get_ref<const std::string&>()) : 0;
    return "typing " + std::to_string(count) + " characters";
  }
  if (action == "click") return "clicking in your browser";
  if (action == "snapshot" || action == "read") return "reading the page";
  return action + " in your browser";
}

BrowseAnswer signed_browse(const json& command, const Delivery& deliver) {
  RailResult delivered = deliver(command, true);
  if (!delivered) {
    // Only this kind may be reported as refused, because nothing was sent; a caller may act on it
    // by trying again.
    if (delivered.error().kind == RailError::Kind::undelivered) {
      return {200,
              json{{"code", "not_delivered"}, {"error", delivered.message()}, {"ok", false},
                   {"status", "refused"}},
              ""};
    }
    // The command may have run, so the status differs from the refusal above and there is no
    // `code`.
    return {200,
            json{{"error", "Signed browser delivery is unknown; do not retry automatically"},
                 {"ok", false},
                 {"status", "unknown"}},
            ""};
  }
  return daemon_reply(delivered->first, std::move(delivered->second));
}

// The command is taken by value because the ordinary lane writes into it. The seat and shape
// checks come first, so the code below may read `action` as a string.
BrowseAnswer browse_using(std::string_view seat, json command, const Delivery& deliver) {
  if (!valid_seat(seat)) return {400, nullptr, "invalid seat"};
  if (!command.is_object() || !command.contains("action") || !command["action"].is_string()) {
    return {400, nullptr, "cmd needs an action"};
  }
  const std::string action = command["action"].get<std::string>();

  // The key's presence decides, whatever its value. This comes before the `signed` check, so a
  // command with both keys passes, and grants.json is not consulted.
  if (command.contains("grant")) {
    const auto start = std::chrono::steady_clock::now();
    BrowseAnswer answer = signed_browse(command, deliver);
    // Stays when a 200 reply has no string `status`, as with the array [1].
    std::string outcome = "unknown";
    if (answer.status != 200) {
      outcome = "transport " + std::to_string(answer.status);
    } else if (answer.value.is_object() && answer.value.contains("status") &&
               answer.value["status"].is_string()) {
      outcome = answer.value["status"].get<std::string>();
    }
    journal({{"at", now()}, {"lane", "signed"}, {"action", action}, {"outcome", outcome},
             {"ms", elapsed_ms(start)}});
    return answer;
  }
  if (command.contains("signed")) {
    return {403, nullptr, "Browser authority metadata must come from the gated broker"};
  }

  const std::optional<std::uint64_t> left = granted(seat, "browser");
  const std::string seat_text(seat);
  if (!left) {
    // The escaped bytes are a middle dot in UTF-8, and "<seat>" is literal here, while the answer
    // below names the real seat.
    presence_line(seat, "asks to use your browser \xC2\xB7 qel-vesk grant <seat> browser 60m");
    journal({{"at", now()}, {"seat", seat}, {"action", action}, {"outcome", "refused: no grant"}});
    return {403, nullptr,
            seat_text + " has no browser grant on this device; the person here runs: qel-vesk "
                        "grant " + seat_text + " browser 60m"};
  }

  // Overwrites what the caller put in these keys, so an agent cannot act under another seat's
  // name.
  command["agent"] = seat;
  command["wait"] = true;
  // Sent before the delivery, so the announcement does not wait for a slow daemon or depend on its
  // reply.
  presence_line(seat, describe(command));
  const auto start = std::chrono::steady_clock::now();
  RailResult delivered = deliver(command, false);
  const std::uint64_t ms = elapsed_ms(start);
  // The test with contains is needed: operator[] on a missing key would insert a null into the
  // command.
  const json* text = command.contains("text") ? &command["text"] : nullptr;
  // The typed text itself is left out and only its length in bytes is kept. `grant_left_s` is the
  // time left when the grant was looked up, before the delivery.
  json record = {{"at", now()},
                 {"seat", seat},
                 {"action", action},
                 {"url", command.contains("url") ? command["url"] : json(nullptr)},
                 {"text_len", text && text->is_string()
                                  ? json(text->get_ref<const std::string&>().size())
                                  : json(nullptr)},
                 {"outcome", delivered ? "rail " + std::to_string(delivered->first)
                                       : delivered.message()},
                 {"ms", ms},
                 {"grant_left_s", *left}};
  journal(record);
  // Both failure kinds become 503 here, so only the message tells whether the command may have
  // run.
  if (!delivered) return {503, nullptr, delivered.message()};
  return daemon_reply(delivered->first, std::move(delivered->second));
}

BrowseAnswer browse(std::string_view seat, json command) {
  return browse_using(seat, std::move(command), rail);
}

}  // namespace qel::desktop::vesk
