/*
 * Turns members of the helper's JSON objects into the short texts that the window shows. Each JSON
 * reader checks the type before it takes a value, so a missing or mistyped member gives no value
 * or a fallback text instead of an exception from the JSON library. Both time texts work from
 * seconds since the Unix epoch. The functions share no state and can be called in any order.
 */
#include "app/owner/access/items.h"

#include <unicode/datefmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

#include "app/logic/graphemes.h"

namespace qel::app::owner::access {

std::optional<std::string_view> capability_label(std::string_view capability) {
  if (capability == "read") return "Read page content";
  if (capability == "act") return "Click and type";
  if (capability == "navigate") return "Navigate within these sites";
  return std::nullopt;
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string identity(const nlohmann::json& item) {
  const auto found = item.is_object() ? item.find("requester") : item.end();
  // An empty object replaces a missing or mistyped requester, so the lookups below end in their
  // default texts.
  const nlohmann::json requester =
      found != item.end() && found->is_object() ? *found : nlohmann::json::object();
  if (text_member(requester, "verified") == std::optional<std::string>("seat"))
    return grapheme_prefix(text_member(requester, "label").value_or("Verified workload"),
                           VERIFIED_NAME_LENGTH);
  return "Unknown workload · " +
         grapheme_prefix(text_member(requester, "subject").value_or("unknown"), SUBJECT_LENGTH);
}

std::string state_line(std::string_view state) {
  if (state == "needs_approval") return "Needs your approval";
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(state.data(), static_cast<int32_t>(state.size())));
  icu::UnicodeString result;
  bool word_start = true;
  for (int32_t i = 0; i < text.length();) {
    // Steps by code point: a character that takes two UTF-16 units is read and skipped as one.
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    const bool separator = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (separator)
      result.append(c);
    else
      result.append(word_start ? u_toupper(c) : u_tolower(c));
    // "on hold" becomes "On Hold"; an underscore does not separate words, so "on_hold" would
    // become "On_hold".
    word_start = separator;
  }
  std::string out;
  result.toUTF8String(out);
  return out;
}

std::optional<std::string> remaining_time(const nlohmann::json& expires, double now_seconds) {
  if (!expires.is_number()) return std::nullopt;
  // Rounded up, so a started minute counts as whole: 90 s left is 1.5 and reads "2 minutes
  // remaining".
  const double minutes = std::ceil((expires.get<double>() - now_seconds) / 60.0);
  // 2^63 is exactly representable; anything at or past it (or not finite) has no 64-bit form.
  constexpr double LIMIT = 9223372036854775808.0;
  // Has to precede the cast, since converting a double outside the range of int64 is undefined
  // behaviour.
  if (!std::isfinite(minutes) || minutes >= LIMIT || minutes < -LIMIT) return std::nullopt;
  const std::int64_t m = std::max<std::int64_t>(static_cast<std::int64_t>(minutes), 0);
  if (m == 0) return "Expired";
  if (m == 1) return "1 minute remaining";
  if (m < 60) return std::to_string(m) + " minutes remaining";
  return std::to_string(m / 60) + "h " + std::to_string(m % 60) + "m remaining";
}

std::string short_time(std::chrono::system_clock::time_point moment) {
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort));
  if (!format) return {};
  icu::UnicodeString text;
  // ICU counts dates in milliseconds since the epoch, hence the factor.
  format->format(unix_seconds(moment) * 1000.0, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

double unix_seconds(std::chrono::system_clock::time_point moment) {
  return std::chrono::duration<double>(moment.time_since_epoch()).count();
}

std::string more_not_shown(std::size_t count) { return std::to_string(count) + " more not shown"; }

}  // namespace qel::app::owner::access
