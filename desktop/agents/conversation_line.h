#pragma once
// The few members of one transcript line that a conversation page shows, read without building
// the whole document: `isMeta`, `isSidechain`, `uuid`, `timestamp`, and of `message` its `role`
// and `content`. A member given twice counts with its last value, as in the parsed document.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::desktop::agent_log {

struct ConversationLine {
  bool meta = false;       // `isMeta` is exactly true
  bool sidechain = false;  // `isSidechain` is exactly true
  std::optional<std::string> uuid, timestamp;  // when strings
  bool has_message = false;                    // `message` is an object
  std::string role;                            // empty unless a string
  enum class Content { absent, text, items } content = Content::absent;
  std::string content_text;                 // Content::text
  std::vector<std::string> item_texts;      // Content::items: `text` of the "text" items, in order
};

// The members of a line that is one JSON object nested at most as deep as parse_line allows;
// nothing for any other line.
std::optional<ConversationLine> read_conversation_line(std::string_view line);

}  // namespace qel::desktop::agent_log
