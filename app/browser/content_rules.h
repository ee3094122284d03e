#pragma once
// The content rule list that WebKit compiles for every browser tab: 18 blocking rules on the
// host part of a URL (local names, every dotted-numeric and hexadecimal IPv4 form, the private,
// loopback, link-local and shared address ranges, bracketed IPv6 literals). It blocks
// sub-resources that never reach the pane's navigation decisions.

#include <string>
#include <string_view>

namespace qel::app::browser {

inline constexpr std::string_view RULE_LIST_ID = "QELPublicWebOnly-v1";

// The list as one compact JSON array, the same bytes on every call.
const std::string& resource_rules();

}  // namespace qel::app::browser
