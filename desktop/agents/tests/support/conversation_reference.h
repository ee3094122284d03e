#pragma once
// The conversation route's reply computed the plain way, from the parsed document of every
// line, for comparing the route's own reader and writer against.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::desktop::agent_log::testing {

// The reply text for the page of `transcript` (the whole file) that ends at `before`.
std::string reference_conversation_reply(std::string_view transcript,
                                         std::optional<std::uint64_t> before,
                                         std::uint64_t window);

}  // namespace qel::desktop::agent_log::testing
