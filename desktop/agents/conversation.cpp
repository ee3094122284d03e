/*
 * Turns a window of a transcript into a page of shown messages and writes such a page as JSON. The
 * window is read in one piece and cut into lines; each line is checked as UTF-8, scanned without
 * building a document, filtered, trimmed and shortened, and lines that fail a step are dropped
 * without failing the page. Only a failed size query or read is an error. Pages chain backwards:
 * the cursor of one page is the `before` of the next.
 */
#include "desktop/agents/conversation.h"

#include <algorithm>

#include "desktop/agents/conversation_line.h"
#include "desktop/agents/json_text.h"
#include "desktop/agents/transcript_lines.h"
#include "desktop/sessions/labels.h"
#include "desktop/text/utf8.h"

namespace qel::desktop::agent_log {
namespace {

// The text a line shows: a user's string or text items, an assistant's text items.
std::optional<std::string> message_text(const ConversationLine& line) {
  using Content = ConversationLine::Content;
  // A missing or non-string role matches neither, so such a line is not shown. An assistant's
  // plain string content is refused too, while a user's is accepted.
  const bool user = line.role && equals(*line.role, "user");
  const bool assistant = line.role && equals(*line.role, "assistant");
  const bool shown = (user && line.content != Content::absent) ||
                     (assistant && line.content == Content::items);
  if (!line.has_message || !shown) return std::nullopt;
  if (line.content == Content::text) return decode(line.content_text);
  std::string joined;
  for (const JsonText& text : line.item_texts) {
    if (&text != &line.item_texts.front()) joined.push_back('\n');
    joined += decode(text);
  }
  return joined;
}

// The first `limit` scalar values of valid UTF-8 text; true when something was cut.
bool cut_to_scalars(std::string& text, std::size_t limit) {
  // `at` stays on a scalar boundary, so the cut never splits a multi-byte sequence. The limit is
  // tested only while bytes remain: with limit 3, "abc" is left whole and returns false, "abcd"
  // becomes "abc" and returns true.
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

std::optional<ConversationMessage> conversation_message(std::string_view line) {
  // The line scanner requires valid UTF-8, so this check has to come first.
  if (!valid_utf8(line)) return std::nullopt;
  auto found = read_conversation_line(line);
  if (!found || found->meta || found->sidechain) return std::nullopt;
  auto text = message_text(*found);
  if (!text) return std::nullopt;
  std::string_view trimmed = session_summary::trim_white_space(*text);
  // Content without any text items joins to an empty string and is dropped here as well.
  if (trimmed.empty() || trimmed.starts_with("<command-") ||
      trimmed.starts_with("<local-command") || trimmed.starts_with("<system-reminder>")) {
    return std::nullopt;
  }
  ConversationMessage message;
  message.text = trimmed;
  message.truncated = cut_to_scalars(message.text, MESSAGE_TEXT_LIMIT);
  message.id = found->uuid ? decode(*found->uuid) : std::string();
  // The role is set at this point, since message_text returns text only for a user or an
  // assistant.
  message.role = decode(*found->role);
  if (found->timestamp) message.time = decode(*found->timestamp);
  return message;
}

std::string conversation_reply(const ConversationPage& page) {
  std::string out = "{\"before\":" + std::to_string(page.cursor) + ",\"bound\":true,\"hasMore\":";
  out += page.more ? "true" : "false";
  out += ",\"messages\":[";
  for (const ConversationMessage& message : page.messages) {
    if (&message != &page.messages.front()) out.push_back(',');
    out += "{\"id\":";
    append_json_string(out, message.id);
    out += ",\"role\":";
    append_json_string(out, message.role);
    out += ",\"text\":";
    append_json_string(out, message.text);
    out += ",\"time\":";
    if (message.time) {
      append_json_string(out, *message.time);
    } else {
      out += "null";
    }
    out += message.truncated ? ",\"truncated\":true}" : ",\"truncated\":false}";
  }
  out += "]}";
  return out;
}

Result<ConversationPage> conversation(int fd, std::optional<std::uint64_t> before,
                                      std::uint64_t window) {
  auto size = file_size(fd);
  if (!size) return size.error();
  // A `before` past the end of the file is clamped to its size.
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
    // The first line is dropped even if the window happens to start on a line boundary; it ends at
    // the cursor, so the next page reads it.
    rest.remove_prefix(newline + 1);
  }
  // With end 10000 and window 4096, start is 5904; a first newline at offset 95 removes 96 bytes
  // and the cursor becomes 6000.
  page.cursor = start + (bytes->size() - rest.size());
  page.more = page.cursor != 0;
  while (!rest.empty()) {
    std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (auto message = conversation_message(line)) page.messages.push_back(std::move(*message));
  }
  return page;
}

}  // namespace qel::desktop::agent_log
