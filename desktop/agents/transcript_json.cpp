/*
 * Turns one transcript line into a JSON value without throwing and looks up members in it. A
 * bracket scan runs ahead of the library's parser, so a line nested too deeply ends as the same
 * discarded value as a syntax error. The lookups accept such a value and find nothing in it.
 */
#include "desktop/agents/transcript_json.h"

namespace qel::desktop::agent_log {
namespace {

// Counts brackets outside strings and leaves it to the parser to check that they match. 128 open
// brackets pass; the 129th returns false.
bool nesting_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > LINE_NESTING_LIMIT) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

nlohmann::json parse_line(std::string_view line) {
  if (!nesting_within_limit(line)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(line, nullptr, false);
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool is_true(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace qel::desktop::agent_log
