#pragma once
// The one strict reader of the workspace stores: a JSON text becomes a document tree (keys in
// the order written) through the parser's event interface, so that a key repeated in any
// object is refused instead of silently keeping the last value. Numbers keep their kind: an
// unsigned integer is only ever a number written without sign, fraction or exponent ("1.0"
// and "-0" are not unsigned integers). Nesting deeper than 512 levels is refused, so that no
// later recursive walk of the tree can exhaust a thread's stack.
//
// The typed readers of the stores' records (layout mutations, tiles, scopes, tabs) walk the
// tree with the helpers below and refuse unknown and missing keys themselves.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/result.h"

namespace qel::desktop::workspace {

using Document = nlohmann::ordered_json;

inline constexpr std::size_t MAX_NESTING = 512;

// One JSON value and nothing but white space around it; every object free of repeated keys.
Result<Document> parse_strict(std::string_view text);

// The unsigned 64-bit value of a number written as a non-negative integer, else nothing.
std::optional<std::uint64_t> as_u64(const Document& value);

// Refuses a key of `object` outside `allowed` ("unknown field `x`, expected ...") and a key of
// `required` that is missing ("missing field `x`").
Status expect_keys(const Document& object, std::initializer_list<std::string_view> allowed,
                   std::initializer_list<std::string_view> required);

// The string member `key` of `object` ("invalid type: ..., expected a string").
Result<std::string> string_member(const Document& object, std::string_view key);

// The document with the keys of every object in ascending byte order, for replies.
nlohmann::json byte_ordered(const Document& value);

}  // namespace qel::desktop::workspace
