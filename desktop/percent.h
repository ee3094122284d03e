#pragma once
// Percent-decoding of request paths, done only after routing has judged the raw path.

#include <optional>
#include <string>
#include <string_view>

namespace qel::desktop {

// Decodes every "%XX"; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace qel::desktop
