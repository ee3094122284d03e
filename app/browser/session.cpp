/*
 * Converts a browsing session to and from JSON and checks its rules. The work is split in two:
 * decode_session looks only at the shape of the document, its keys and their types, while
 * valid_session judges the values. A decoded session may therefore still be invalid, and a caller
 * must run both before using one. encode_session does not validate either.
 */
#include "app/browser/session.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "app/logic/browser_allowed.h"
#include "app/logic/graphemes.h"
#include "app/logic/url.h"

namespace qel::app::browser {

bool valid_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The four dash positions must hold a dash and the other 32 a hexadecimal digit.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool valid_session(const Session& session) {
  if (session.schema != 1 || session.tabs.size() > TAB_LIMIT) return false;
  std::set<std::string> ids;
  for (const auto& tab : session.tabs) {
    // A failed insert means the id was seen before. Ids are compared as text, so two that differ
    // only in letter case count as different.
    if (!valid_uuid(tab.id) || !ids.insert(tab.id).second) return false;
    if (grapheme_count(tab.title) > TITLE_LIMIT) return false;
    if (tab.url && (tab.url->size() > URL_LIMIT || !parse_url(*tab.url) || !browser_allowed(*tab.url)))
      return false;
  }
  // No selection is valid, even when there are tabs; a selection with no tabs is not.
  return !session.selected || ids.count(*session.selected) == 1;
}

std::string encode_session(const Session& session) {
  nlohmann::ordered_json document;
  document["schema"] = session.schema;
  // An absent value is left out rather than written as null, which decode_session would refuse as
  // a key of the wrong type.
  if (session.selected) document["selected"] = *session.selected;
  document["tabs"] = nlohmann::ordered_json::array();
  for (const auto& tab : session.tabs) {
    nlohmann::ordered_json entry;
    entry["id"] = tab.id;
    if (tab.url) entry["url"] = *tab.url;
    entry["title"] = tab.title;
    entry["keepAwake"] = tab.keep_awake;
    document["tabs"].push_back(std::move(entry));
  }
  // Titles come from pages: a malformed sequence is written as U+FFFD rather than failing.
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Session> decode_session(std::string_view text) {
  using json = nlohmann::json;
  // The tree keeps only the last of two equal keys: refuse repeats while parsing.
  bool repeated = false;
  // One set of keys for each object that is open at the moment, the innermost last. {"a":{"a":1}}
  // is therefore accepted, while {"a":1,"a":2} is a repeat.
  std::vector<std::set<std::string>> keys;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
    return true;
  };
  // With exceptions turned off, a syntax error gives a discarded document, which is tested next.
  const json document = json::parse(text.begin(), text.end(), watch, false);
  if (document.is_discarded() || repeated || !document.is_object()) return std::nullopt;

  Session session;
  const auto schema = document.find("schema");
  // The number must be written as an integer; 1.0 is refused. Whether it is the supported schema
  // is left to valid_session.
  if (schema == document.end() || !schema->is_number_integer()) return std::nullopt;
  session.schema = schema->get<long long>();
  if (const auto selected = document.find("selected"); selected != document.end()) {
    if (!selected->is_string()) return std::nullopt;
    session.selected = selected->get<std::string>();
  }
  const auto tabs = document.find("tabs");
  if (tabs == document.end() || !tabs->is_array()) return std::nullopt;
  for (const auto& item : *tabs) {
    if (!item.is_object()) return std::nullopt;
    SessionEntry entry;
    const auto id = item.find("id"), title = item.find("title"), keep = item.find("keepAwake");
    if (id == item.end() || !id->is_string() || title == item.end() || !title->is_string() ||
        keep == item.end() || !keep->is_boolean())
      return std::nullopt;
    entry.id = id->get<std::string>();
    entry.title = title->get<std::string>();
    entry.keep_awake = keep->get<bool>();
    if (const auto url = item.find("url"); url != item.end()) {
      if (!url->is_string()) return std::nullopt;
      entry.url = url->get<std::string>();
    }
    session.tabs.push_back(std::move(entry));
  }
  return session;
}

}  // namespace qel::app::browser
