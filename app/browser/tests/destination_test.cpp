// The address field's resolution: addresses, searches, and text that leads nowhere.
#include <gtest/gtest.h>

#include "app/browser/destination.h"

namespace qel::app::browser {
namespace {

TEST(AppBrowserDestination, ResolvesAddressesAndSearches) {
  const std::optional<SearchEngine> ddg = SearchEngine::duckduckgo;
  struct Case {
    std::string text;
    // nullopt means the text leads nowhere: neither an address nor a search.
    std::optional<std::string> destination;
  } cases[] = {
      {"  weather in paris \n", "https://duckduckgo.com/?q=weather%20in%20paris"},
      {"weather", "https://duckduckgo.com/?q=weather"},
      {"c++ & a=b", "https://duckduckgo.com/?q=c%2B%2B%20%26%20a%3Db"},
      {"caf\u00e9\u3000menu", "https://duckduckgo.com/?q=caf%C3%A9%E3%80%80menu"},  // ideographic space: a phrase
      {"localhost", std::nullopt},
      {"localhost:3000", std::nullopt},
      {"localhost:8080", std::nullopt},
      {"example.com", "https://example.com"},
      {"example.com:8443/x", "https://example.com:8443/x"},
      {"http://example.com", "http://example.com"},
      {"\u00a0example.com\u2028", "https://example.com"},
      {"1.2.3.4", std::nullopt},
      {"192.168.1.1/admin", std::nullopt},
      {"https://127.0.0%2E1:8080/", std::nullopt},
      {"127.0.0%2e1", std::nullopt},
      {"someone@example.com", std::nullopt},
      {"mail someone@example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"about:blank", std::nullopt},
      {"mailto:someone", std::nullopt},
      {"JavaScript: void 0", std::nullopt},
      {"data: text", std::nullopt},
      {"/etc/hosts", std::nullopt},
      {"~/notes", std::nullopt},
      {"~ notes", std::nullopt},
      {"ftp://example.com/file", std::nullopt},
      {"go to http://example.com now", std::nullopt},
      {"https://user:pw@example.com/", std::nullopt},
      {"intranet/page", "https://duckduckgo.com/?q=intranet%2Fpage"},
      {"x.local", std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(destination(c.text, ddg), c.destination) << c.text;
}

// The limit counts what is left after trimming: 16384 letters plus four spaces pass, 16385 letters
// do not. Letters of one byte each cannot show whether bytes or characters are counted.
TEST(AppBrowserDestination, LengthLimitAndNoEngine) {
  const std::string exact(16384, 'a');
  EXPECT_EQ(destination("  " + exact + "  ", SearchEngine::duckduckgo), "https://duckduckgo.com/?q=" + exact);
  EXPECT_EQ(destination(exact + "a", SearchEngine::duckduckgo), std::nullopt);
  // Without an engine words lead nowhere, while an address still resolves because it needs none.
  EXPECT_EQ(destination("weather", std::nullopt), std::nullopt);
  EXPECT_EQ(destination("weather today", std::nullopt), std::nullopt);
  EXPECT_EQ(destination("example.com", std::nullopt), "https://example.com");
}

// A missing, unknown or differently cased name falls back to DuckDuckGo; "Bing" is not "bing".
TEST(AppBrowserDestination, EnginesFromTheStoredName) {
  EXPECT_EQ(engine_from_name(std::nullopt), SearchEngine::duckduckgo);
  EXPECT_EQ(engine_from_name("altavista"), SearchEngine::duckduckgo);
  EXPECT_EQ(engine_from_name("Bing"), SearchEngine::duckduckgo);
  EXPECT_EQ(engine_from_name("bing"), SearchEngine::bing);
  EXPECT_EQ(search_url(engine_from_name("bing"), "a b"), "https://www.bing.com/search?q=a%20b");
  EXPECT_EQ(search_url(SearchEngine::google, "x"), "https://www.google.com/search?q=x");
  EXPECT_EQ(search_url(SearchEngine::brave, "x"), "https://search.brave.com/search?q=x");
  // Both arrays follow the order of ALL_SEARCH_ENGINES. The loop is bounded by that list and
  // indexes them, so a new engine needs an entry in each at the same position.
  const char* titles[] = {"DuckDuckGo", "Google", "Bing", "Brave Search"};
  const char* names[] = {"duckduckgo", "google", "bing", "brave"};
  for (std::size_t i = 0; i < ALL_SEARCH_ENGINES.size(); ++i) {
    EXPECT_EQ(engine_title(ALL_SEARCH_ENGINES[i]), titles[i]);
    EXPECT_EQ(engine_name(ALL_SEARCH_ENGINES[i]), names[i]);
  }
}

}  // namespace
}  // namespace qel::app::browser
