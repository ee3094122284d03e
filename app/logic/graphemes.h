#pragma once
// User-perceived characters (extended grapheme clusters) of UTF-8 text: one counter for both
// cutting titles and validating them, so a cut title always validates.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::app::browser {

// The number of grapheme clusters; a malformed byte counts as one of its own.
std::size_t grapheme_count(std::string_view text);

// The first `limit` grapheme clusters of the text.
std::string grapheme_prefix(std::string_view text, std::size_t limit);

}  // namespace qel::app::browser
