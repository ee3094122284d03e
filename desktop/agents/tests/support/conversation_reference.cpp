/*
 * Computes one page of a transcript as reply text by cutting a byte window, dropping the partial
 * line at its start and parsing each remaining line in full. Each line either becomes a message
 * object or null, and nulls are left out. The page also carries the offset where it begins, which
 * serves as the end of the next older page.
 */
#include "conversation_reference.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "desktop/agents/transcript_json.h"
#include "desktop/sessions/labels.h"
#include "desktop/text/utf8.h"

namespace qel::desktop::agent_log::testing {
namespace {

using nlohmann::json;

// Joins the text items with newlines. An array without any gives an empty string rather than no
// value, and the caller's check for empty text then drops the line.
std::optional<std::string> joined_text_items(const json& content) {
  std::string joined;
  bool first = true;
  for (const json& item : content) {
    const json* type = member(item, "type");
    const json* text = member(item, "text");
    if (!type || *type != "text" || !text || !text->is_string()) continue;
    // A flag, not a test for an empty result, decides on the separator: the texts "" and "b" give
    // "\nb".
    if (!first) joined.push_back('\n');
    first = false;
    joined += text->get<std::string>();
  }
  return joined;
}

json reference_message(std::string_view line) {
  if (!valid_utf8(line)) return nullptr;
  const json document = parse_line(line);
  if (document.is_discarded() || !document.is_object()) return nullptr;
  if (is_true(document, "isMeta") || is_true(document, "isSidechain")) return nullptr;
  const json* message = member(document, "message");
  if (!message || !message->is_object()) return nullptr;
  const json* role_value = member(*message, "role");
  const std::string role = role_value && role_value->is_string() ? role_value->get<std::string>()
                                                                 : std::string();
  const json* content = member(*message, "content");
  std::optional<std::string> text;
  // Plain string content counts for the user role alone; an assistant's content must be an array.
  if (role == "user" && content && content->is_string()) {
    text = content->get<std::string>();
  } else if ((role == "user" || role == "assistant") && content && content->is_array()) {
    text = joined_text_items(*content);
  }
  if (!text) return nullptr;
  std::string trimmed(session_summary::trim_white_space(*text));
  // The prefixes are tested after trimming, so leading white space does not hide a command or
  // reminder block.
  if (trimmed.empty() || trimmed.starts_with("<command-") ||
      trimmed.starts_with("<local-command") || trimmed.starts_with("<system-reminder>")) {
    return nullptr;
  }
  std::size_t scalars = 0, at = 0;
  for (; at < trimmed.size(); ++at) {
    // Continuation bytes have the form 10xxxxxx and are not counted, so the limit is in characters
    // and the cut cannot fall inside one.
    if ((static_cast<unsigned char>(trimmed[at]) & 0xC0) == 0x80) continue;
    // Stops on the first byte of character 20,001. With exactly 20,000 characters the loop runs to
    // the end and nothing is marked as truncated.
    if (scalars++ == 20'000) break;
  }
  const bool truncated = at < trimmed.size();
  trimmed.resize(at);
  const json* uuid = member(document, "uuid");
  const json* timestamp = member(document, "timestamp");
  return {{"id", uuid && uuid->is_string() ? *uuid : json("")},
          {"role", role},
          {"time", timestamp && timestamp->is_string() ? *timestamp : json(nullptr)},
          {"text", trimmed},
          {"truncated", truncated}};
}

}  // namespace

std::string reference_conversation_reply(std::string_view transcript,
                                         std::optional<std::uint64_t> before,
                                         std::uint64_t window) {
  // An end past the transcript is clamped to its size, and a missing one means the newest page.
  const std::uint64_t end = std::min<std::uint64_t>(before.value_or(transcript.size()),
                                                    transcript.size());
  window = std::max<std::uint64_t>(window, 4096);
  // The comparison keeps the unsigned subtraction from wrapping. For an end of 10,000 and a window
  // of 100, the window is raised to 4,096 and the start is 5,904.
  const std::uint64_t start = end > window ? end - window : 0;
  std::string_view rest = transcript.substr(start, end - start);
  json messages = json::array();
  std::uint64_t cursor = start;
  if (start != 0) {
    const std::size_t newline = rest.find('\n');
    // No complete line follows the first newline, so the page is empty. The cursor stays at the
    // window's start, which is below the end, so paging still moves backwards.
    if (newline == std::string_view::npos || newline + 1 == rest.size()) {
      rest = {};
    } else {
      rest.remove_prefix(newline + 1);
      cursor = start + newline + 1;
    }
  }
  while (!rest.empty()) {
    // A last line without a newline is taken too: substr with npos runs to the end.
    const std::size_t newline = rest.find('\n');
    json message = reference_message(rest.substr(0, newline));
    if (!message.is_null()) messages.push_back(std::move(message));
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
  }
  return json({{"bound", true},
               {"messages", std::move(messages)},
               {"before", cursor},
               {"hasMore", cursor != 0}})
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qel::desktop::agent_log::testing
