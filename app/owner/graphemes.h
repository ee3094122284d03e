#pragma once
// User-perceived characters (grapheme clusters, ICU): one helper for cutting and counting, so a
// text cut to N characters always counts as N.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::app::owner {

// The first `count` grapheme clusters of UTF-8 `text` (all of it when it has fewer).
std::string first_graphemes(std::string_view text, std::size_t count);

std::size_t grapheme_count(std::string_view text);

}  // namespace qel::app::owner
