#pragma once
// The request form's values and rules: starting values from a request, the Allow button's
// title, and the checks and arguments of `access_prepare` with the test of the helper's echo.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "app/owner/access/content.h"

namespace qel::app::owner::access {

inline constexpr std::int64_t DEFAULT_SECONDS = 18000, LONGEST_SECONDS = 86400;

// What the helper accepts (the `supported` member of the list result).
struct Supported {
  std::set<std::string> assurance, background, capabilities;
  static Supported from(const nlohmann::json& supported);
};

struct RequestForm {
  std::int64_t seconds = DEFAULT_SECONDS;
  std::int64_t maximum_duration = LONGEST_SECONDS;
  std::optional<TimePoint> custom_end;
  std::string assurance = "standard";
  std::string background = "continue_approved";
  std::set<std::string> targets, capabilities;

  // Starting values for `request`.
  static RequestForm select(const nlohmann::json& request, const Supported& supported, TimePoint now);

  bool allow_enabled(const Supported& supported) const;
  std::string allow_title() const;
  // The selected segment of the duration control.
  int segment() const;
  std::array<bool, 4> segments_enabled() const;
  // The duration control's choice: `picker` is the end picker's value when there is one.
  void duration_changed(int segment, std::optional<TimePoint> picker, TimePoint now);
};

// A check that failed: its text, and whether it stays on the status line as `lastFailure`.
struct FormRefusal {
  std::string text;
  bool kept = false;
};

// The arguments of `access_prepare` (targets and capabilities in byte order), or the first
// check that failed.
std::variant<nlohmann::json, FormRefusal> prepare_arguments(const RequestForm& form,
                                                            const Supported& supported,
                                                            const std::string& request_id,
                                                            TimePoint now);

// Whether the helper's `selection` is exactly what was sent: the same members, numbers equal
// in value, arrays in the same order.
bool echo_matches(const nlohmann::json& selection, const nlohmann::json& arguments);

}  // namespace qel::app::owner::access
