// The browser's public-web policy in plain C++: the rule list, address classes, this computer's
// own addresses, the guard's reading of proxy requests, its host test and its own answers.
#include <gtest/gtest.h>

// libstdc++'s <regex> warns about its own internals at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <nlohmann/json.hpp>
#include <regex>

#include "app/browser/address_class.h"
#include "app/browser/content_rules.h"
#include "app/browser/guard_answer.h"
#include "app/browser/own_addresses.h"
#include "app/browser/proxy_request.h"

namespace qel::app::browser {
namespace {

// The policy functions are called directly with literal text and addresses, with no network and no
// web view. Most tests are tables whose failure message prints the offending input, so a new case
// is one more row. The rule list is checked twice, first as exact bytes and then by what its
// patterns match, and the later tests follow a request through the guard: reading it, testing its
// host and classing the address.
TEST(AppBrowserRules, EighteenCompactRulesOf2477Bytes) {
  const std::string& text = resource_rules();
  EXPECT_EQ(text.size(), 2477u);
  EXPECT_EQ(RULE_LIST_ID, "QELPublicWebOnly-v1");
  // ordered_json keeps the keys in the order of the text. Plain json sorts them, which would put
  // "action" before "trigger" and break both comparisons with dump() below.
  const auto rules = nlohmann::ordered_json::parse(text);
  // An assertion, because rules[0] is read next and indexing an empty array is undefined.
  ASSERT_EQ(rules.size(), 18u);
  // The pattern takes optional user information, the name, one optional final dot and then a slash
  // or colon. So "localhost./" matches, while "localhost.example.com/" does not: after the dot
  // comes "e".
  EXPECT_EQ(rules[0].dump(),
            R"({"trigger":{"url-filter":"^[a-z]+://([^/@]*@)?localhost\\.?[/:]","url-filter-is-case-sensitive":false},"action":{"type":"block"}})");
  // dump() writes no spaces or line breaks, so equality shows that the text is compact as well as
  // valid.
  EXPECT_EQ(rules.dump(), text);
}

// WebKit hands the rules normalised URLs, which always have a path.
TEST(AppBrowserRules, BlockWhatTheTableSays) {
  // std::regex stands in for WebKit's own matcher here. With icase as the only flag the grammar
  // stays ECMAScript, and "LOCALHOST." is caught by a lower-case pattern.
  std::vector<std::regex> filters;
  for (const auto& rule : nlohmann::json::parse(resource_rules()))
    filters.emplace_back(rule["trigger"]["url-filter"].get<std::string>(), std::regex::icase);
  // One matching filter is enough, so the order of the rules has no effect. The action is not
  // looked at: a match counts as a block, which holds only while the list has no rule with another
  // action.
  const auto blocked = [&](const std::string& url) {
    for (const auto& filter : filters)
      if (std::regex_search(url, filter)) return true;
    return false;
  };
  struct Case {
    const char* url;
    bool blocked;
  } cases[] = {
      {"https://example.com/", false},
      {"http://example.com:8080/a", false},
      {"https://0x10.com/", false},
      {"https://1e100.net/", false},
      {"http://intranet/", false},  // single labels other than localhost pass the list
      {"https://localhost/", true},
      {"http://localhost:8080/", true},
      {"https://LOCALHOST./", true},
      {"https://user:pw@localhost/", true},
      {"https://nas.local/", true},
      {"https://app.localhost/", true},
      {"https://db.internal/", true},
      {"http://8.8.8.8/", true},
      {"http://10.0.0.1/", true},
      {"http://127.0.0.1:4317/x", true},
      {"http://2130706433/", true},
      {"http://0x7f.1/", true},
      {"http://[::1]/", true},
      {"http://[::ffff:127.0.0.1]:80/", true},
      {"https://example.com/build.local/x", true},  // over-blocks such paths, as intended
  };
  for (const auto& c : cases) EXPECT_EQ(blocked(c.url), c.blocked) << c.url;
}

TEST(AppBrowserAddressClass, PublicUnicastOnly) {
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"93.184.216.34", true},     {"8.8.8.8", true},          {"100.63.255.255", true},
      {"100.128.0.0", true},       {"172.15.255.255", true},   {"172.32.0.0", true},
      {"223.255.255.255", true},   {"0.0.0.0", false},         {"0.1.2.3", false},
      {"10.0.0.1", false},         {"100.64.0.1", false},      {"100.127.255.255", false},
      {"127.0.0.1", false},        {"127.255.255.254", false}, {"169.254.169.254", false},
      {"172.16.0.1", false},       {"172.31.255.255", false},  {"192.168.1.1", false},
      {"224.0.0.1", false},        {"239.255.255.250", false}, {"240.0.0.1", false},
      {"255.255.255.255", false},  {"2606:2800:220:1::1", true}, {"2001:db8::1", true},
      {"::", false},               {"::1", false},             {"fc00::1", false},
      {"fd12:3456::1", false},     {"fe80::1", false},         {"febf::1", false},
      {"fec0::1", false},          {"feff::1", false},         {"ff02::1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::ffff:93.184.216.34", true},
      {"::127.0.0.1", false},      {"::10.0.0.1", false},      {"::169.254.169.254", false},
      {"::93.184.216.34", true},   {"64:ff9b::7f00:1", false}, {"64:ff9b::a00:1", false},
      {"64:ff9b::5db8:d822", true}, {"64:ff9b:1::7f00:1", false}, {"64:ff9b:1::5db8:d822", false},
      {"64:ff9b:1:ffff::1", false}, {"2002:7f00:1::", false},  {"2002:a00:1::1", false},
      {"2002:c0a8:101::1", false}, {"2002:a9fe:a9fe::1", false}, {"2002:5db8:d822::1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(public_address(boost::asio::ip::make_address(c.address)), c.allowed) << c.address;
}

// An address of this computer's own in every form that reaches it, whatever its IPv6 scope.
TEST(AppBrowserOwnAddresses, EveryFormOfAnOwnAddress) {
  using boost::asio::ip::make_address;
  // The link-local entry has scope 1 and the table asks for scope 2, so a comparison of whole
  // address objects would miss it.
  const std::vector<boost::asio::ip::address> own = {
      make_address("203.0.113.7"), make_address("2001:db8::7"), make_address("fe80::7%1")};
  // 2002:cb00:7107::1 holds cb.00.71.07 in hexadecimal, which is 203.0.113.7. The 64:ff9b:1:: form
  // is not unwrapped here, but public_address refuses that range whatever it carries.
  struct Case {
    const char* address;
    bool own;
  } cases[] = {
      {"203.0.113.7", true},
      {"::ffff:203.0.113.7", true},
      {"::203.0.113.7", true},
      {"64:ff9b::203.0.113.7", true},
      {"2002:cb00:7107::1", true},
      {"2001:db8::7", true},
      {"fe80::7%2", true},
      {"203.0.113.8", false},
      {"::ffff:203.0.113.8", false},
      {"2001:db8::8", false},
      {"64:ff9b:1::203.0.113.7", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(among_own(make_address(c.address), own), c.own) << c.address;
}

// A neighbour inside the prefix of one of this computer's addresses, in every form that reaches
// it; the prefix counts to the bit.
TEST(AppBrowserOwnAddresses, EveryFormOfAnAddressInsideAnInterfacesPrefix) {
  using boost::asio::ip::make_address;
  const std::vector<InterfacePrefix> prefixes = {{make_address("203.0.113.7"), 24},
                                                 {make_address("198.51.100.1"), 20},
                                                 {make_address("10.9.0.2"), 32},
                                                 {make_address("2001:db8:1::7"), 64}};
  struct Case {
    const char* address;
    bool inside;
  } cases[] = {
      {"203.0.113.8", true},
      {"203.0.113.255", true},
      {"203.0.114.1", false},
      {"::ffff:203.0.113.8", true},
      {"64:ff9b::203.0.113.8", true},
      {"2002:cb00:7108::1", true},
      {"198.51.111.255", true},
      {"198.51.112.0", false},
      {"198.51.96.0", true},
      {"198.51.95.255", false},
      {"10.9.0.2", true},
      {"10.9.0.3", false},
      {"2001:db8:1::8", true},
      {"2001:db8:1:0:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:1::7", false},
      {"2001:db8::7", false},
      {"64:ff9b:1::203.0.113.8", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(within_prefixes(make_address(c.address), prefixes), c.inside) << c.address;
}

// The guard's answers in the destination's place: its marked plain answers, and its answers to
// a tunnel, which reach the pane with the guard's status and no header field at all.
TEST(AppBrowserGuardAnswer, ToldApartFromTheDestinationsResponses) {
  // The scheme decides which sign is needed. For https a response without any field is the guard's
  // if its status is 403 (refused), or 400 or 502 (failed); one field makes it the destination's.
  // For http the guard's own field is needed, so a bare 403 there is not taken for a refusal.
  struct Case {
    const char* url;
    unsigned status;
    bool has_fields, guard_field;
    GuardAnswer answer;
  } cases[] = {
      {"https://loopback.example/file.bin", 403, false, false, GuardAnswer::refused},
      {"https://down.example/", 502, false, false, GuardAnswer::failed},
      {"https://example.com/", 400, false, false, GuardAnswer::failed},
      {"http://loopback.example/", 403, true, true, GuardAnswer::refused},
      {"http://down.example/", 502, true, true, GuardAnswer::failed},
      {"https://example.com/", 403, true, false, GuardAnswer::none},  // the destination's own refusal
      {"https://example.com/", 200, false, false, GuardAnswer::none},
      {"https://example.com/", 304, false, false, GuardAnswer::none},
      {"http://example.com/", 403, false, false, GuardAnswer::none},
      {"http://example.com/file.bin", 200, true, false, GuardAnswer::none},
  };
  // The braces fill the argument by position, and the two flags are adjacent bools: swapping them
  // would still compile.
  for (const auto& c : cases)
    EXPECT_EQ(guard_answer({c.url, c.status, c.has_fields, c.guard_field}), c.answer) << c.url << " " << c.status;
}

TEST(AppBrowserProxyRequest, ReadsTunnelsAndAbsoluteRequests) {
  // The host comes back in lower case, so later comparisons of names need not fold case.
  auto tunnel = read_proxy_request("CONNECT Example.COM:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
  ASSERT_TRUE(tunnel);
  EXPECT_TRUE(tunnel->tunnel);
  EXPECT_EQ(tunnel->host, "example.com");
  EXPECT_EQ(tunnel->port, 443);

  // The brackets stay in the host. Reading succeeds here, and it is guard_host_allowed that
  // refuses "[::1]" later.
  auto v6 = read_proxy_request("CONNECT [::1]:8443 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, 8443);

  // The absolute address becomes a path with its query, the fragment is dropped, and the fields
  // meant for the proxy or for this one connection go, the proxy credentials among them. Host and
  // Content-Length keep their order.
  auto plain = read_proxy_request(
      "POST http://fixture.example:8080/form?a=1#frag HTTP/1.1\r\nHost: fixture.example:8080\r\n"
      "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n"
      "Proxy-Authorization: Basic eA==\r\nContent-Length: 3\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tunnel);
  EXPECT_EQ(plain->host, "fixture.example");
  EXPECT_EQ(plain->port, 8080);
  EXPECT_EQ(plain->forwarded_head,
            "POST /form?a=1 HTTP/1.1\r\nHost: fixture.example:8080\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(plain->method, "POST");
  EXPECT_FALSE(plain->close);

  // Without a port or path, 80 and "/" are filled in. "Close" is recognised in any case, and the
  // request to close is passed on as a Connection field.
  auto bare = read_proxy_request("GET http://example.com HTTP/1.1\r\nProxy-Connection: Close\r\n\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, 80);
  EXPECT_TRUE(bare->close);
  EXPECT_EQ(bare->forwarded_head, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");

  // An upgrade needs its Connection field at the destination, so it is written anew at the end of
  // the head, after Upgrade, instead of being dropped as above.
  auto upgrade = read_proxy_request(
      "GET http://example.com/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->forwarded_head, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");

  // 65536 is one past the largest port and would wrap to 0 in 16 bits. "+443" has a sign that many
  // number parsers accept, so the port must be digits only.
  for (const char* refused : {
           "GET / HTTP/1.1\r\n\r\n",                                  // origin form
           "GET https://example.com/ HTTP/1.1\r\n\r\n",               // https goes through CONNECT
           "GET ftp://example.com/ HTTP/1.1\r\n\r\n",
           "CONNECT example.com HTTP/1.1\r\n\r\n",                    // no port
           "CONNECT example.com:0 HTTP/1.1\r\n\r\n",
           "CONNECT example.com:65536 HTTP/1.1\r\n\r\n",
           "CONNECT example.com:+443 HTTP/1.1\r\n\r\n",
           "GET http://user@example.com/ HTTP/1.1\r\n\r\n",
           "GET http://[::1/ HTTP/1.1\r\n\r\n",
           "GET http://example.com/ HTTP/1.1\r\nbroken\r\n\r\n",
           "GET http://example.com/ HTTP/1.1\r\n",                    // head not complete
           "GET  http://example.com/ HTTP/1.1\r\n\r\n",
       })
    EXPECT_FALSE(read_proxy_request(refused)) << refused;
}

TEST(AppBrowserProxyRequest, HostTest) {
  // This test is stricter than the rule list: "intranet" passes there and is refused here. Percent
  // signs are refused without decoding, so "%65xample.com" fails although it decodes to
  // example.com.
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"example.com", true},  {"fixture.example", true}, {"xn--bcher-kva.example", true},
      {"1e100.net", true},    {"localhost", false},      {"intranet", false},
      {"x.local", false},     {"a.localhost", false},    {"db.internal", false},
      {"127.0.0.1", false},   {"2130706433", false},     {"0x7f.1", false},
      {"127.0.0%2e1", false}, {"%65xample.com", false},
      {"[::1]", false},       {"", false},               {"exa mple.com", false},
      {"a/b.com", false},     {"a@b.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(guard_host_allowed(c.host), c.allowed) << c.host;
}

}  // namespace
}  // namespace qel::app::browser
