#pragma once
// User-perceived characters (extended grapheme clusters) of UTF-8 text, for the whole
// application: one counter for both cutting texts and validating them, so a text cut to N
// characters always counts as N.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::app {

// The number of grapheme clusters; a malformed byte counts as one of its own.
std::size_t grapheme_count(std::string_view text);

// The first `limit` grapheme clusters of the text (all of it when it has fewer).
std::string grapheme_prefix(std::string_view text, std::size_t limit);

}  // namespace qel::app
