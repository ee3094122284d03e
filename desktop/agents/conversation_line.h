#pragma once
// The few members of one transcript line that a conversation page shows, read without building
// the whole document: `isMeta`, `isSidechain`, `uuid`, `timestamp`, and of `message` its `role`
// and `content`. A member given twice counts with its last value, as in the parsed document.
// Strings stay views into the line, undecoded, until the page keeps them.

#include <optional>
#include <string_view>
#include <vector>

#include "desktop/agents/json_scan.h"

namespace qel::desktop::agent_log {

struct ConversationLine {
  bool meta = false;       // `isMeta` is exactly true
  bool sidechain = false;  // `isSidechain` is exactly true
  std::optional<JsonText> uuid, timestamp;  // when strings
  bool has_message = false;                 // `message` is an object
  std::optional<JsonText> role;             // when a string
  enum class Content { absent, text, items } content = Content::absent;
  JsonText content_text;               // Content::text
  std::vector<JsonText> item_texts;    // Content::items: `text` of the "text" items, in order
};

// The members of a line that is one JSON object nested at most as deep as parse_line allows;
// nothing for any other line. The line must be valid UTF-8.
std::optional<ConversationLine> read_conversation_line(std::string_view line);

}  // namespace qel::desktop::agent_log
