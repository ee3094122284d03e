/*
 * Builds the owner's starting choices from a request, updates them as the duration control
 * changes, and turns them into the arguments to send. `select` comes first and fixes the longest
 * duration; `duration_changed` then switches between a preset in `seconds` and a fixed end in
 * `custom_end`, which wins while it is set. `prepare_arguments` checks the form again, against the
 * supported values and the time it is given, and `echo_matches` compares the helper's answer with
 * what was built there.
 */
#include "app/owner/access/request_form.h"

#include <algorithm>
#include <cmath>

#include "app/owner/access/items.h"
#include "app/owner/access/texts.h"

namespace qel::app::owner::access {
namespace {

// The index is the segment number of the duration control: 15 minutes, 1 hour, 5 hours. Segment 3
// is the custom end and has no entry here.
constexpr std::array<std::int64_t, 3> PRESETS = {900, 3600, 18000};

std::set<std::string> texts_of(const nlohmann::json& supported, const char* key) {
  const auto found = supported.find(key);
  if (found == supported.end() || !found->is_array()) return {};
  std::set<std::string> texts;
  for (const auto& value : *found) {
    // One entry that is not text discards the whole set, even the texts already read, so a
    // malformed list counts as supporting nothing.
    if (!value.is_string()) return {};
    texts.insert(value.get<std::string>());
  }
  return texts;
}

// `requested_duration_s` when it is an integral number: an integer, or a float without fraction.
std::optional<double> integral_number(const nlohmann::json& request, const char* key) {
  const auto found = request.find(key);
  if (found == request.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  // 3600.0 is accepted and 3600.5 is not. Infinity equals its own truncation, so it needs the
  // separate finiteness test.
  if (found->is_number_float() && (!std::isfinite(value) || std::trunc(value) != value))
    return std::nullopt;
  return value;
}

}  // namespace

Supported Supported::from(const nlohmann::json& supported) {
  if (!supported.is_object()) return {};
  return {texts_of(supported, "assurance"), texts_of(supported, "background"),
          texts_of(supported, "capabilities")};
}

RequestForm RequestForm::select(const nlohmann::json& request, const Supported& supported,
                                TimePoint now) {
  RequestForm form;
  // Clamped while still a double, so no requested value overflows the 64-bit fields.
  const double requested =
      std::max(integral_number(request, "requested_duration_s").value_or(double(DEFAULT_SECONDS)), 1.0);
  // The two limits differ: a request for 86400 s gives a maximum of 86400 but starts at 18000,
  // while one for 600 s gives 600 for both.
  form.maximum_duration = static_cast<std::int64_t>(std::min(requested, double(LONGEST_SECONDS)));
  form.seconds = static_cast<std::int64_t>(std::min(requested, double(DEFAULT_SECONDS)));
  // "strict" is also the result when neither mode is supported; `allow_enabled` then returns
  // false.
  form.assurance = supported.assurance.contains("standard") ? "standard" : "strict";
  // A start value of 600 s matches no preset, so the form opens on the custom end, 600 s from now.
  if (std::find(PRESETS.begin(), PRESETS.end(), form.seconds) == PRESETS.end())
    form.custom_end = now + std::chrono::seconds(form.seconds);
  form.background =
      supported.background.contains("pause_when_locked") ? "pause_when_locked" : "continue_approved";
  if (const auto targets = request.find("targets"); targets != request.end() && targets->is_array())
    for (const auto& target : *targets)
      if (const auto id = text_member(target, "id")) form.targets.insert(*id);
  if (const auto wanted = request.find("capabilities"); wanted != request.end() && wanted->is_array())
    for (const auto& capability : *wanted)
      if (capability.is_string() && capability_label(capability.get<std::string>()) &&
          supported.capabilities.contains(capability.get<std::string>()))
        form.capabilities.insert(capability.get<std::string>());
  return form;
}

bool RequestForm::allow_enabled(const Supported& supported) const {
  return supported.assurance.contains(assurance) && supported.background.contains(background);
}

std::string RequestForm::allow_title() const {
  if (custom_end) return "Allow until " + short_time(*custom_end);
  if (seconds == 900) return "Allow for 15 minutes";
  if (seconds == 3600) return "Allow for 1 hour";
  if (seconds == 18000) return "Allow for 5 hours";
  return "Allow for " + std::to_string(std::max<std::int64_t>(seconds / 60, 1)) + " minutes";
}

int RequestForm::segment() const {
  if (custom_end) return 3;
  return seconds == 900 ? 0 : seconds == 3600 ? 1 : 2;
}

std::array<bool, 4> RequestForm::segments_enabled() const {
  return {maximum_duration >= 900, maximum_duration >= 3600, maximum_duration >= 18000, true};
}

void RequestForm::duration_changed(int chosen, std::optional<TimePoint> picker, TimePoint now) {
  if (chosen == 3) {
    // The end is stored as given; whether it lies within the maximum is checked in
    // `prepare_arguments`.
    custom_end = picker.value_or(now + std::chrono::seconds(DEFAULT_SECONDS));
    return;
  }
  custom_end.reset();
  // The clamp keeps the index inside PRESETS, so -1 selects 15 minutes.
  seconds = PRESETS[static_cast<std::size_t>(std::clamp(chosen, 0, 2))];
}

std::variant<nlohmann::json, FormRefusal> prepare_arguments(const RequestForm& form,
                                                            const Supported& supported,
                                                            const std::string& request_id,
                                                            TimePoint now) {
  if (!form.allow_enabled(supported)) return FormRefusal{std::string(TEXT_MODE_UNAVAILABLE)};
  for (const auto& capability : form.capabilities)
    if (!supported.capabilities.contains(capability))
      return FormRefusal{std::string(TEXT_ABILITIES_CHANGED), true};
  if (form.targets.empty() || form.capabilities.empty())
    return FormRefusal{std::string(TEXT_CHOOSE_SCOPE)};
  // A fixed end leaves less time the longer the owner waits: an end 600 s ahead, sent 10 s later,
  // gives 590. Fractions are cut, so 0.9 s left becomes 0 and is refused below.
  const std::int64_t duration =
      form.custom_end
          ? std::chrono::duration_cast<std::chrono::seconds>(*form.custom_end - now).count()
          : form.seconds;
  if (duration < 1 || duration > form.maximum_duration)
    return FormRefusal{std::string(TEXT_END_OUT_OF_RANGE)};
  // std::set keeps its texts in byte order, which for UTF-8 is the order of scalar values.
  return nlohmann::json{{"request_id", request_id},
                        {"duration_s", duration},
                        {"targets", form.targets},
                        {"capabilities", form.capabilities},
                        {"assurance", form.assurance},
                        {"background", form.background}};
}

bool echo_matches(const nlohmann::json& selection, const nlohmann::json& arguments) {
  return selection.is_object() && selection == arguments;
}

}  // namespace qel::app::owner::access
