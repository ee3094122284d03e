/*
 * Builds transcript lines as JSON objects and serialises them through one function that adds the
 * newline. The item builders return values to be gathered in an array and passed to the user or
 * assistant line builders. All messages carry the same fixed timestamp, so tests tell them apart
 * by uuid or content.
 */
#include "transcript_writer.h"

namespace qel::desktop::agent_log::testing {

using nlohmann::json;

// The compact dump escapes newlines inside strings, so an object stays on one line whatever its
// text.
std::string line(const json& object) { return object.dump() + "\n"; }

std::string user_text(const std::string& text, const std::string& uuid) {
  return line({{"type", "user"},
               {"uuid", uuid},
               {"timestamp", TIME},
               {"message", {{"role", "user"}, {"content", text}}}});
}

std::string user_items(const json& items, const std::string& uuid) {
  return line({{"type", "user"},
               {"uuid", uuid},
               {"timestamp", TIME},
               {"message", {{"role", "user"}, {"content", items}}}});
}

std::string assistant_items(const json& items, const std::string& uuid) {
  return line({{"type", "assistant"},
               {"uuid", uuid},
               {"timestamp", TIME},
               {"message", {{"role", "assistant"}, {"content", items}}}});
}

json text_item(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

json tool_use(const std::string& id, const std::string& name, const json& input) {
  json item = {{"type", "tool_use"}, {"id", id}, {"name", name}};
  // A discarded value leaves the "input" field out altogether, while a null one is written as
  // "input":null.
  if (!input.is_discarded()) item["input"] = input;
  return item;
}

json tool_result(const std::string& id, bool is_error) {
  return {{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", is_error}, {"content", "ok"}};
}

}  // namespace qel::desktop::agent_log::testing
