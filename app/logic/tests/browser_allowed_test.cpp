// The browser pane's public-web test.
#include <gtest/gtest.h>

#include "app/logic/browser_allowed.h"

namespace qel::app {
namespace {

TEST(AppBrowserAllowed, PublicWebOnly) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.org/", true},
      {"HTTP://Example.ORG./path?q#f", true},
      {"http://.example.org", true},
      {"http://a.1/", true},
      {"https://example.org:8443/", true},
      {"ftp://example.org/", false},
      {"https://user@example.org/", false},
      {"https://user:pw@example.org/", false},
      {"https://localhost/", false},
      {"https://printer.local/", false},
      {"https://app.localhost/", false},
      {"https://db.internal/", false},
      {"https://db.INTERNAL./", false},
      {"http://127.0.0.1:4317/", false},
      {"http://10.0.0.1/", false},
      {"http://0x7f.1/", false},
      {"http://[::1]/", false},
      {"http://1..2/", false},  // an empty label counts as numeric
      {"http://a..2/", true},
      {"HTTPS://EXAMPLE.COM./", true},
      {"http://example.com:8080/a", true},
      {"https://0x10.com/", true},
      {"https://1e100.net/", true},
      {"https://:pw@example.com/", false},
      {"https://@example.com/", false},
      {"about:blank", false},
      {"file:///etc/hosts", false},
      {"http://localhost:3000/", false},
      {"https://printer/", false},
      {"https://nas.local/", false},
      {"http://8.8.8.8/", false},
      {"http://2130706433/", false},
      {"not a url", false},
      {"https://exa mple.org/", false},
      // Percent escapes in the host: a URL parser decodes them before it reads the address.
      {"https://127.0.0%2E1:8080/", false},
      {"https://127.0.0%2e1/", false},
      {"http://%31%32%37.0.0.1/", false},
      {"https://localhost%2e/", false},
      {"https://%65xample.com/", false},
      {"https://example.com/%2E%2E/", true},  // escapes in the path are the page's business
  };
  for (const auto& c : cases) EXPECT_EQ(browser_allowed(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace qel::app
