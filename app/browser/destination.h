#pragma once
// What the address field's text leads to: a public address, a search with the chosen engine,
// or nothing. Text that looks like a local address, a file path, an address with credentials
// or another scheme is never turned into a search.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qel::app::browser {

enum class SearchEngine { duckduckgo, google, bing, brave };

inline constexpr std::array<SearchEngine, 4> ALL_SEARCH_ENGINES = {
    SearchEngine::duckduckgo, SearchEngine::google, SearchEngine::bing, SearchEngine::brave};

// The user default that holds the engine's name.
inline constexpr std::string_view SEARCH_ENGINE_KEY = "QELBrowserSearchEngine";

std::string_view engine_name(SearchEngine engine);   // "duckduckgo", ...
std::string_view engine_title(SearchEngine engine);  // "DuckDuckGo", ...
// The stored name's engine; DuckDuckGo when absent or unknown.
SearchEngine engine_from_name(const std::optional<std::string>& name);

// "https://<host><path>?q=<text>", the text percent-encoded except for unreserved characters.
std::string search_url(SearchEngine engine, std::string_view text);

std::optional<std::string> destination(std::string_view text, std::optional<SearchEngine> engine);

}  // namespace qel::app::browser
