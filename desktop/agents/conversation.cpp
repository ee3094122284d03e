#include "desktop/agents/conversation.h"

#include <algorithm>

#include "desktop/agents/conversation_line.h"
#include "desktop/agents/transcript_lines.h"
#include "desktop/labels.h"
#include "desktop/utf8.h"

namespace qel::desktop::agent_log {
namespace {

using nlohmann::json;

// The text a line shows: a user's string or text items, an assistant's text items.
std::optional<std::string> message_text(const ConversationLine& line) {
  using Content = ConversationLine::Content;
  const bool shown = (line.role == "user" && line.content != Content::absent) ||
                     (line.role == "assistant" && line.content == Content::items);
  if (!line.has_message || !shown) return std::nullopt;
  if (line.content == Content::text) return line.content_text;
  std::string joined;
  for (const std::string& text : line.item_texts) {
    if (&text != &line.item_texts.front()) joined.push_back('\n');
    joined += text;
  }
  return joined;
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
  auto found = read_conversation_line(line);
  if (!found || found->meta || found->sidechain) return nullptr;
  auto text = message_text(*found);
  if (!text) return nullptr;
  std::string trimmed(session_summary::trim_white_space(*text));
  if (trimmed.empty() || trimmed.starts_with("<command-") ||
      trimmed.starts_with("<local-command") || trimmed.starts_with("<system-reminder>")) {
    return nullptr;
  }
  bool truncated = cut_to_scalars(trimmed, MESSAGE_TEXT_LIMIT);
  return {{"id", found->uuid ? json(std::move(*found->uuid)) : json("")},
          {"role", std::move(found->role)},
          {"time", found->timestamp ? json(std::move(*found->timestamp)) : json(nullptr)},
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
