#pragma once
// Conversation pages of an agent's transcript: the person's typed messages and the agent's
// written answers as plain text, newest page first. A page is one window of the transcript
// read in one piece, so a page stays bounded however large the transcript grows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace qel::desktop::agent_log {

inline constexpr std::uint64_t CONVERSATION_WINDOW = 2 * 1024 * 1024;
inline constexpr std::uint64_t MIN_CONVERSATION_WINDOW = 4'096;
inline constexpr std::size_t MESSAGE_TEXT_LIMIT = 20'000;  // Unicode scalar values

struct ConversationMessage {
  std::string id;                   // the line's `uuid`, or empty
  std::string role;                 // "user" or "assistant"
  std::optional<std::string> time;  // the line's `timestamp`
  std::string text;
  bool truncated = false;
};

struct ConversationPage {
  std::vector<ConversationMessage> messages;  // oldest first
  std::uint64_t cursor = 0;  // where the page's first whole line starts: the next `before`
  bool more = false;         // cursor is not 0
};

// The readable messages of the window that ends at `before` (or the file's end). The cursor
// always lies below the page's end, so paging by it reaches the start of the file.
Result<ConversationPage> conversation(int fd, std::optional<std::uint64_t> before,
                                      std::uint64_t window = CONVERSATION_WINDOW);

// The message of one transcript line, or nothing when the line is not shown.
std::optional<ConversationMessage> conversation_message(std::string_view line);

// The route's reply to a bound session's page: the JSON object with `before`, `bound`,
// `hasMore` and `messages`, keys in ascending order as every composed reply, written straight
// from the page.
std::string conversation_reply(const ConversationPage& page);

}  // namespace qel::desktop::agent_log
