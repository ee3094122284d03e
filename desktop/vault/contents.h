#pragma once
// The vault's plaintext document: compact JSON with the keys, in this order, `secrets` (name to
// value, names in byte order), `browser_owner_key` and `browser_authority_state` (carried back
// exactly as read, null when absent) and `audit` (records oldest first). Other keys are dropped
// on reading; one of the four given twice, or `secrets` or `audit` missing, is unreadable.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace qel::desktop::vault {

struct Contents {
  std::map<std::string, std::string> secrets;
  nlohmann::ordered_json browser_owner_key;        // string or null
  nlohmann::ordered_json browser_authority_state;  // any value
  nlohmann::ordered_json audit = nlohmann::ordered_json::array();

  // Wipes the secret values before they are freed.
  ~Contents();
  Contents() = default;
  Contents(const Contents&) = default;
  Contents(Contents&&) = default;
  Contents& operator=(const Contents&) = default;
  Contents& operator=(Contents&&) = default;
};

// The JSON reader's error for an unreadable document.
Result<Contents> parse_contents(std::string_view text);
std::string serialize_contents(const Contents& contents);

}  // namespace qel::desktop::vault
