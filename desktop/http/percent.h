#pragma once
// Percent-decoding of request paths, done only after routing has judged the raw path, and
// form decoding of query strings.

#include <optional>
#include <string>
#include <string_view>

namespace qel::desktop {

// Decodes every "%XX"; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// Form decoding of a query's key or value: "+" is a space and "%XX" a byte; a malformed escape
// stays as written. Not UTF-8 text.
std::string form_decode(std::string_view text);

}  // namespace qel::desktop
