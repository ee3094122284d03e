#pragma once
// JSON text written straight into a reply, byte for byte as the JSON library writes it
// (no ASCII escaping): pages of thousands of messages need no document built first.

#include <string>
#include <string_view>

namespace qel::desktop::agent_log {

// Appends `text` (valid UTF-8) as a JSON string: quotes, backslashes and control characters
// escaped ("\b", "\f", "\n", "\r", "\t", else "\u00xx"), everything else as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qel::desktop::agent_log
