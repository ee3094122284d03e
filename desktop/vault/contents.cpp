/*
 * Turns the vault's JSON text into a Contents and back. Reading goes through a parsed tree whose
 * fields are checked in turn and then copied or moved out. Writing joins separately dumped pieces
 * into one string reserved in advance. The returned string holds the secrets in plain text and
 * belongs to the caller.
 */
#include "desktop/vault/contents.h"

#include <set>

#include "desktop/vault/secret_bytes.h"

namespace qel::desktop::vault {

using nlohmann::ordered_json;

Contents::~Contents() {
  // Runs for a half-filled Contents too, so when parse_contents returns early the values already
  // taken are wiped.
  for (auto& [name, value] : secrets) wipe(value);
}

Result<Contents> parse_contents(std::string_view text) {
  static const std::set<std::string> known = {"secrets", "browser_owner_key",
                                              "browser_authority_state", "audit"};
  std::set<std::string> seen;
  bool repeated = false;
  // The document tree keeps the last of two equal keys; the callback sees every key of the
  // top object, so a repeated one of the four is caught.
  auto watch = [&](int depth, ordered_json::parse_event_t event, ordered_json& parsed) {
    // Keys of the top object arrive at depth 1; a secret that happens to be named "audit" arrives
    // at depth 2 and does not count as a repeat.
    if (event == ordered_json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (known.contains(key) && !seen.insert(key).second) repeated = true;
    }
    // True keeps the element in the tree; the callback only takes note, and the repeat is reported
    // after the parse.
    return true;
  };
  ordered_json document;
  try {
    document = ordered_json::parse(text.begin(), text.end(), watch);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  if (repeated) return fail("duplicate field in vault document");
  if (!document.is_object()) return fail("invalid type: expected struct Contents");
  Contents contents;
  auto secrets = document.find("secrets");
  if (secrets == document.end()) return fail("missing field `secrets`");
  if (!secrets->is_object()) return fail("invalid type: expected a map of secrets");
  for (auto& [name, value] : secrets->items()) {
    if (!value.is_string()) return fail("invalid type: expected a string secret");
    contents.secrets[name] = value.get<std::string>();
    // The line above copied the value, so the tree's own string is wiped before the tree is freed.
    wipe(value.get_ref<std::string&>());
  }
  auto audit = document.find("audit");
  if (audit == document.end()) return fail("missing field `audit`");
  if (!audit->is_array()) return fail("invalid type: expected a sequence of audit records");
  contents.audit = std::move(*audit);
  auto owner_key = document.find("browser_owner_key");
  // An absent key leaves the member at its default, which is JSON null and is written back as
  // null.
  if (owner_key != document.end()) {
    if (!owner_key->is_string() && !owner_key->is_null()) {
      return fail("invalid type: expected a string or null");
    }
    contents.browser_owner_key = std::move(*owner_key);
  }
  auto authority = document.find("browser_authority_state");
  if (authority != document.end()) contents.browser_authority_state = std::move(*authority);
  return contents;
}

std::string serialize_contents(const Contents& contents) {
  // Written by hand around the secrets, so the values never pass through a second copy that
  // is not wiped.
  const std::string audit = contents.audit.dump();
  const std::string owner_key = contents.browser_owner_key.dump();
  const std::string authority = contents.browser_authority_state.dump();
  std::size_t estimate = audit.size() + owner_key.size() + authority.size() + 128;
  for (const auto& [name, value] : contents.secrets) estimate += name.size() + value.size() * 6 + 8;
  std::string out;
  out.reserve(estimate);  // no reallocation leaves a copy of a value behind
  out += "{\"secrets\":{";
  bool first = true;
  for (const auto& [name, value] : contents.secrets) {
    if (!first) out += ',';
    first = false;
    out += ordered_json(name).dump();
    out += ':';
    ordered_json holder(value);
    // dump throws on a value that is not valid UTF-8, so values must be checked before they get
    // here.
    std::string quoted = holder.dump();
    out += quoted;
    wipe(quoted);
    wipe(holder.get_ref<std::string&>());
  }
  out += "},\"browser_owner_key\":";
  out += owner_key;
  out += ",\"browser_authority_state\":";
  out += authority;
  out += ",\"audit\":";
  out += audit;
  out += '}';
  return out;
}

}  // namespace qel::desktop::vault
