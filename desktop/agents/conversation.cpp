#include "desktop/agents/conversation.h"

#include <algorithm>

#include "desktop/agents/transcript_json.h"
#include "desktop/agents/transcript_lines.h"
#include "desktop/labels.h"
#include "desktop/utf8.h"

namespace qel::desktop::agent_log {
namespace {

using nlohmann::json;

// The `text` of every "text" item whose text is a string, joined by newlines.
std::optional<std::string> joined_text(const json& items) {
  std::string joined;
  bool first = true;
  for (const json& item : items) {
    const json* type = member(item, "type");
    const json* text = member(item, "text");
    if (!type || !type->is_string() || *type != "text" || !text || !text->is_string()) continue;
    if (!first) joined.push_back('\n');
    joined += text->get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

std::optional<std::string> message_text(const std::string& role, const json* content) {
  if (!content) return std::nullopt;
  if (role == "user") {
    if (content->is_string()) return content->get<std::string>();
    if (content->is_array()) return joined_text(*content);
  } else if (role == "assistant" && content->is_array()) {
    return joined_text(*content);
  }
  return std::nullopt;
}

// The first `limit` scalar values of valid UTF-8 text; true when something was cut.
bool cut_to_scalars(std::string& text, std::size_t limit) {
  std::size_t at = 0, count = 0;
  char32_t scalar = 0;
  while (at < text.size()) {
    if (count == limit) {
      text.resize(at);
      return true;
    }
    if (!next_scalar(text, at, scalar)) return false;
    ++count;
  }
  return false;
}

}  // namespace

json conversation_message(std::string_view line) {
  if (!valid_utf8(line)) return nullptr;
  json parsed = parse_line(line);
  if (parsed.is_discarded() || is_true(parsed, "isMeta") || is_true(parsed, "isSidechain")) {
    return nullptr;
  }
  const json* message = member(parsed, "message");
  const json* role_value = message ? member(*message, "role") : nullptr;
  std::string role = role_value && role_value->is_string() ? role_value->get<std::string>() : "";
  auto text = message_text(role, message ? member(*message, "content") : nullptr);
  if (!text) return nullptr;
  std::string trimmed(session_summary::trim_white_space(*text));
  if (trimmed.empty() || trimmed.starts_with("<command-") ||
      trimmed.starts_with("<local-command") || trimmed.starts_with("<system-reminder>")) {
    return nullptr;
  }
  bool truncated = cut_to_scalars(trimmed, MESSAGE_TEXT_LIMIT);
  const json* uuid = member(parsed, "uuid");
  const json* timestamp = member(parsed, "timestamp");
  return {{"id", uuid && uuid->is_string() ? *uuid : json("")},
          {"role", role},
          {"time", timestamp && timestamp->is_string() ? *timestamp : json(nullptr)},
          {"text", std::move(trimmed)},
          {"truncated", truncated}};
}

Result<ConversationPage> conversation(int fd, std::optional<std::uint64_t> before,
                                      std::uint64_t window) {
  auto size = file_size(fd);
  if (!size) return size.error();
  const std::uint64_t end = std::min(before.value_or(*size), *size);
  window = std::max(window, MIN_CONVERSATION_WINDOW);
  const std::uint64_t start = end > window ? end - window : 0;
  auto bytes = read_range(fd, start, end);
  if (!bytes) return bytes.error();
  std::string_view rest = *bytes;
  ConversationPage page;
  if (start != 0) {
    std::size_t newline = rest.find('\n');
    // No whole line in the window (one line longer than the window ends here): an empty page
    // whose cursor is the window's start, so the next page moves on to older lines.
    if (newline == std::string_view::npos || newline + 1 == rest.size()) {
      page.cursor = start;
      page.more = true;
      return page;
    }
    rest.remove_prefix(newline + 1);
  }
  page.cursor = start + (bytes->size() - rest.size());
  page.more = page.cursor != 0;
  while (!rest.empty()) {
    std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    json message = conversation_message(line);
    if (!message.is_null()) page.messages.push_back(std::move(message));
  }
  return page;
}

}  // namespace qel::desktop::agent_log
