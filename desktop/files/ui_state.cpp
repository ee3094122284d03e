/*
 * Converts the interface state between JSON and UiState and serves it through a read and a save
 * handler. The stored file and a request body pass the same two gates in the same order:
 * read_ui_state checks names and types, then ui_state_valid checks the content. What differs is
 * the outcome: the read handler falls back to the defaults, while the save handler answers with an
 * error and leaves the stored file untouched. No copy is held between requests, so each read goes
 * back to the file.
 */
#include "desktop/files/ui_state.h"

#include "desktop/app.h"
#include "desktop/storage/private_file.h"
#include "desktop/http/body.h"

namespace qel::desktop {
namespace {

using nlohmann::json;

// The length counts bytes, and an empty text is refused. The ranges are spelled out, so the answer
// does not depend on the locale and a passing text is plain ASCII.
bool identifier(const std::string& text, std::size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The two layers mean different things: the Result fails on a wrong type, while a null succeeds
// with an empty optional. A caller must test the Result before it takes the optional.
Result<std::optional<std::string>> nullable_string(const json& value, const char* name) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(std::string(name) + ": expected a string or null");
  return std::optional<std::string>(value.get<std::string>());
}

// Reads the file as a request body would be read, repeated keys refused alike.
std::optional<json> parse_strictly(std::string text) {
  HttpRequest as_body;
  as_body.headers.emplace_back("Content-Type", "application/json");
  as_body.body = std::move(text);
  auto value = json_body(as_body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Unset members go out as null rather than being left out, so a client finds all five on every
// reply.
json reply_value(const UiState& state) {
  json typing = json::object();
  for (const auto& [key, kind] : state.typing) typing[key] = kind;
  return json{{"last_session", state.last_session ? json(*state.last_session) : json()},
              {"last_device", state.last_device ? json(*state.last_device) : json()},
              {"activity_open", state.activity_open},
              {"activity_width", state.activity_width ? json(*state.activity_width) : json()},
              {"typing", std::move(typing)}};
}

}  // namespace

Result<UiState> read_ui_state(const json& value) {
  if (!value.is_object()) return fail("expected an object");
  UiState state;
  for (const auto& [key, member] : value.items()) {
    if (key == "last_session" || key == "last_device") {
      auto text = nullable_string(member, key.c_str());
      if (!text) return text.error();
      (key == "last_session" ? state.last_session : state.last_device) = std::move(*text);
    } else if (key == "activity_open") {
      if (!member.is_boolean()) return fail("activity_open: expected a boolean");
      state.activity_open = member.get<bool>();
    } else if (key == "activity_width") {
      if (member.is_null()) continue;
      // The range is checked on the 64-bit value before narrowing: 65,736 cut to 16 bits would
      // become 200 and then pass ui_state_valid. The unsigned test comes first and turns away
      // negative numbers and fractions.
      if (!member.is_number_unsigned() || member.get<std::uint64_t>() > 65'535) {
        return fail("activity_width: expected an unsigned 16-bit integer or null");
      }
      state.activity_width = static_cast<std::uint16_t>(member.get<std::uint64_t>());
    } else if (key == "typing") {
      if (!member.is_object()) return fail("typing: expected an object");
      for (const auto& [id, kind] : member.items()) {
        if (!kind.is_string()) return fail("typing: expected string values");
        state.typing[id] = kind.get<std::string>();
      }
    } else {
      // The names known here must cover those write_ui_state puts out. A member added only there
      // would make every newly saved file read back as the default.
      return fail("unknown member " + key);
    }
  }
  return state;
}

bool ui_state_valid(const UiState& state) {
  if (state.last_session && !identifier(*state.last_session, 64)) return false;
  if (state.last_device && !identifier(*state.last_device, 32)) return false;
  // An unset width passes; 200 and 1,200 are both allowed, 199 and 1,201 are not.
  if (state.activity_width && (*state.activity_width < 200 || *state.activity_width > 1'200)) {
    return false;
  }
  if (state.typing.size() > 64) return false;
  for (const auto& [id, kind] : state.typing) {
    if (!identifier(id, 64)) return false;
    if (kind != "app" && kind != "browser" && kind != "phone") return false;
  }
  return true;
}

std::string write_ui_state(const UiState& state) {
  nlohmann::ordered_json typing = nlohmann::ordered_json::object();
  for (const auto& [id, kind] : state.typing) typing[id] = kind;  // std::map: ascending keys
  using Value = nlohmann::ordered_json;
  // ordered_json keeps insertion order, so the order of the assignments below is the order in the
  // file.
  Value document = Value::object();
  document["last_session"] = state.last_session ? Value(*state.last_session) : Value();
  document["last_device"] = state.last_device ? Value(*state.last_device) : Value();
  document["activity_open"] = state.activity_open;
  document["activity_width"] = state.activity_width ? Value(*state.activity_width) : Value();
  document["typing"] = std::move(typing);
  // dump throws on text that is not UTF-8, so the state should have passed ui_state_valid first,
  // which leaves only ASCII strings.
  return document.dump();
}

HttpResponse ui_state_get(App& app, const HttpRequest&) {
  UiState state;
  // A missing, unreadable, damaged or invalid file reads as the default and stays as it is.
  if (auto text = read_whole(app.lasting_dir / "ui-state.json")) {
    if (auto value = parse_strictly(std::move(*text))) {
      auto stored = read_ui_state(*value);
      // The state is taken whole or not at all: one bad member in the file discards the good ones
      // too.
      if (stored && ui_state_valid(*stored)) state = std::move(*stored);
    }
  }
  return HttpResponse::json(reply_value(state).dump());
}

HttpResponse ui_state_set(App& app, const HttpRequest& request) {
  auto body = json_body(request);
  if (!body) return body.error();
  auto state = read_ui_state(*body);
  if (!state) return wrong_shape(state.message());
  if (!ui_state_valid(*state)) return HttpResponse::text(400, "Invalid interface state");

  // A save replaces the whole document, so a temporary of its own is enough for every save,
  // of this or another service on the state directory, to leave one whole document.
  if (!replace_private(app.lasting_dir / "ui-state.json", write_ui_state(*state), {}, Flush::none)) {
    return failed();
  }
  return HttpResponse::json(R"({"saved":true})");
}

}  // namespace qel::desktop
