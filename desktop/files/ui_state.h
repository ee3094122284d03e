#pragma once
// The web client's interface state, kept in `<state_dir>/ui-state.json` so it survives
// reloads and restarts: the session and device shown last, the activity view, and the
// "typing" map from client-chosen identifiers to a kind of view.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "desktop/http/http.h"
#include "protocol/result.h"

namespace qel::desktop {

struct UiState {
  std::optional<std::string> last_session;
  std::optional<std::string> last_device;
  bool activity_open = false;
  std::optional<std::uint16_t> activity_width;
  std::map<std::string, std::string> typing;  // ordered by key
};

// Absent members take their defaults; an unknown member, a wrong type, null where it is not
// allowed or a width outside 0..65,535 refuse the document (the error names why).
Result<UiState> read_ui_state(const nlohmann::json& value);

// The content rule: identifiers of [A-Za-z0-9_-] within their lengths, width 200 to 1,200,
// at most 64 "typing" members valued "app", "browser" or "phone".
bool ui_state_valid(const UiState& state);

// The file form: compact, all five members in their declared order, "typing" by key.
std::string write_ui_state(const UiState& state);

HttpResponse ui_state_get(App& app, const HttpRequest& request);
HttpResponse ui_state_set(App& app, const HttpRequest& request);

}  // namespace qel::desktop
