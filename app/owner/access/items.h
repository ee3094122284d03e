#pragma once
// Reading the helper's request and session objects: the workload's display name, ability
// labels, a session's state line and remaining time, and the locale's short time.

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qel::app::owner::access {

inline constexpr std::array<std::string_view, 3> CAPABILITY_ORDER = {"read", "act", "navigate"};
inline constexpr std::size_t VERIFIED_NAME_LENGTH = 80, SUBJECT_LENGTH = 8, PURPOSE_LENGTH = 300;

// "Read page content", "Click and type", "Navigate within these sites"; none for other texts.
std::optional<std::string_view> capability_label(std::string_view capability);

// The workload's display name: a verified ("seat") requester's label cut to 80 user-perceived
// characters, else "Unknown workload · " and the first 8 of its subject.
std::string identity(const nlohmann::json& item);

// The member `key` of `object` when it is a string.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key);

// "Needs your approval" for "needs_approval", otherwise every word capitalized.
std::string state_line(std::string_view state);

// "Expired", "1 minute remaining", "12 minutes remaining", "2h 5m remaining"; none when
// `expires` is not a number, or so far away (or not finite) that the minutes leave 64 bits.
std::optional<std::string> remaining_time(const nlohmann::json& expires, double now_seconds);

// The time of day of `moment` as the user's locale writes it short, without a date.
std::string short_time(std::chrono::system_clock::time_point moment);

double unix_seconds(std::chrono::system_clock::time_point moment);

// The list's line under the entries it shows: "12 more not shown".
std::string more_not_shown(std::size_t count);

}  // namespace qel::app::owner::access
