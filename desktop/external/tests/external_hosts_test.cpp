// external-hosts.json: the rules of each host in their order, the file's own checks, and
// start-up of the real service ending with the file's message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/external/hosts.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::external {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Builds small JSON texts from one accepted host, hands them to the parser and compares the
// refusal text, which pins each rule and also which rule speaks first. One helper supplies the
// accepted host, one changes a single key and dumps a one-host array, and one reduces the parser's
// result to its message. Two further tests check what accepted files yield and which session ids
// pass. The last test writes the file to disk in several shapes and starts the real service on
// each, since file mode and links play no part when the parser is given plain text.
const std::string TOKEN(64, 'a');

// ordered_json keeps the keys as inserted: id, name, url, token. The columns in the expected parse
// errors are counted on that order; nlohmann::json would sort the keys and move them.
ordered_json good_host(const std::string& id = "external-box") {
  return {{"id", id}, {"name", "Box"}, {"url", "http://127.0.0.1:7431/"}, {"token", TOKEN}};
}

// A key the host already has is replaced where it stands, a new one goes to the end. So
// with("port", 1) puts "port" right after the token, at bytes 142 to 147 of the dump.
std::string with(const std::string& key, const ordered_json& value) {
  auto host = good_host();
  host[key] = value;
  return ordered_json::array({host}).dump();
}

// An accepted file gives "", so a case that wrongly passes shows up as an empty text against the
// expected message.
std::string message_of(std::string_view text) {
  auto hosts = parse(text);
  return hosts ? "" : hosts.message();
}

// The combined cases fix the order: the count of hosts comes first, then host by host the id
// before the name and the remote port before the URL, and a host's own rules before the comparison
// with earlier ids.
TEST(ExternalHosts, EachRuleRefusesWithItsOwnTextInItsOrder) {
  struct Case {
    std::string name, file, message;
  };
  const std::vector<Case> cases = {
      {"id of 33 bytes", with("id", "external-" + std::string(24, 'a')), "invalid external id"},
      {"id upper case", with("id", "external-Box"), "invalid external id"},
      {"id prefix", with("id", "box-external"), "invalid external id"},
      {"name empty", with("name", ""), "invalid external name"},
      {"name control", with("name", "a\tb"), "invalid external name"},
      {"name 41 characters", with("name", std::string(41, 'n')), "invalid external name"},
      {"port 0", with("remote_port", 0), "invalid remote port"},
      {"device id", with("device_id", "Laptop"), "invalid parent device"},
      {"device id 33", with("device_id", std::string(33, 'd')), "invalid parent device"},
      {"alias dash", with("ssh_alias", "-oProxyCommand"), "invalid SSH alias"},
      {"alias space", with("ssh_alias", "my box"), "invalid SSH alias"},
      {"alias equals", with("ssh_alias", "a=b"), "invalid SSH alias"},
      {"alias 81", with("ssh_alias", std::string(81, 'a')), "invalid SSH alias"},
      {"url no scheme", with("url", "127.0.0.1"), "relative URL without a base"},
      {"url port text", with("url", "http://127.0.0.1:x/"), "invalid port number"},
      {"url port too big", with("url", "http://127.0.0.1:65536/"), "invalid port number"},
      {"url localhost", with("url", "http://localhost:7431/"),
       "external host requires explicit IPv4 loopback tunnel"},
      {"url https", with("url", "https://127.0.0.1:7431/"),
       "external host requires explicit IPv4 loopback tunnel"},
      {"url no port", with("url", "http://127.0.0.1/"),
       "external host requires explicit IPv4 loopback tunnel"},
      {"url port 80", with("url", "http://127.0.0.1:80/"),
       "external host requires explicit IPv4 loopback tunnel"},
      {"url path", with("url", "http://127.0.0.1:7431/api"),
       "external host requires explicit IPv4 loopback tunnel"},
      {"url query", with("url", "http://127.0.0.1:7431/?"),
       "external host requires explicit IPv4 loopback tunnel"},
      {"url fragment", with("url", "http://127.0.0.1:7431#"),
       "external host requires explicit IPv4 loopback tunnel"},
      {"url user", with("url", "http://me@127.0.0.1:7431/"),
       "external host requires explicit IPv4 loopback tunnel"},
      {"token 63", with("token", std::string(63, 'a')), "invalid external credential"},
      {"token not hex", with("token", std::string(63, 'a') + "g"), "invalid external credential"},
      {"id before name", R"([{"id":"x","name":"","url":"u","token":"t"}])",
       "invalid external id"},
      {"port before url", R"([{"id":"external-a","name":"A","url":"u","token":"t","remote_port":0}])",
       "invalid remote port"},
      {"nine hosts before any rule", ordered_json(std::vector<ordered_json>(9, good_host("x"))).dump(),
       "too many external hosts"},
      {"validation before duplicate",
       [] {
         // The third host breaks the name rule, yet the duplicate in second place is reported:
         // each host is finished, rules and id comparison, before the next one is looked at.
         auto bad = good_host();
         bad["name"] = "";
         return ordered_json::array({good_host(), good_host(), bad}).dump();
       }(),
       "duplicate external host"},
      {"invalid duplicate reports its rule",
       [] {
         // This host repeats the first one's id and also has a bad token. Its rules run before the
         // id comparison, so the credential text wins over the duplicate text.
         auto bad = good_host();
         bad["token"] = "short";
         return ordered_json::array({good_host(), bad}).dump();
       }(),
       "invalid external credential"},
      {"unknown key", with("port", 1), "unknown field `port`, expected one of `id`, `device_id`, "
                                       "`name`, `url`, `token`, `ssh_alias`, `remote_port` at line "
                                       "1 column 149"},
      {"repeated key", R"([{"id":"external-a","id":"external-b"}])",
       "duplicate field `id` at line 1 column 26"},
      {"missing token", R"([{"id":"external-a","name":"A","url":"http://127.0.0.1:1/"}])",
       "missing field `token` at line 1 column 60"},
      {"port too big", with("remote_port", 65536),
       "invalid value: integer `65536`, expected u16 at line 1 column 156"},
      {"not an array", "{}", "invalid type: map, expected a sequence at line 1 column 1"},
  };
  // Columns count bytes from 1. In the repeated key case, 26 is the opening quote of the second
  // id's value; in the missing token case, 60 is the "]" after the host's "}". For remote_port
  // 65536 the key fills bytes 142 to 154 and the colon 155, so the number starts at 156.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(c.file), c.message);
  }
}

TEST(ExternalHosts, GoodFilesKeepTheirHostsDefaultsAndOrder) {
  EXPECT_TRUE(parse("[]")->empty());
  auto second = good_host("external-two");
  // No trailing slash here, unlike the first host; both forms must give the same port and
  // authority. The token of capital F shows that upper case hex is accepted too.
  second["url"] = "http://127.0.0.1:7431";
  second["token"] = std::string(64, 'F');
  // An explicit null must read like a missing key and leave the optional empty.
  second["ssh_alias"] = nullptr;
  second["device_id"] = "laptop-1";
  second["remote_port"] = 9000;
  auto first = good_host();
  first["ssh_alias"] = "box.example_1";
  auto hosts = parse(ordered_json::array({first, second}).dump());
  ASSERT_TRUE(hosts) << hosts.message();
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0].id, "external-box");
  // The first host names no remote_port, so it takes the port of its URL. The second sets 9000,
  // which leaves the 7431 of its URL as it is.
  EXPECT_EQ((*hosts)[0].remote_port, 7431);
  EXPECT_EQ((*hosts)[0].ssh_alias, "box.example_1");
  EXPECT_EQ((*hosts)[1].remote_port, 9000);
  EXPECT_EQ((*hosts)[1].ssh_alias, std::nullopt);
  EXPECT_EQ((*hosts)[1].device_id, "laptop-1");
  EXPECT_EQ(url_port((*hosts)[1].url), 7431);
  EXPECT_EQ(authority((*hosts)[0]), "127.0.0.1:7431");
  EXPECT_EQ(authority((*hosts)[1]), "127.0.0.1:7431");
  // Eight hosts get past the count check and fail only because their ids are equal; with nine the
  // count is refused first.
  EXPECT_TRUE(parse(ordered_json(std::vector<ordered_json>(8, good_host())).dump()).message() ==
              "duplicate external host");
}

TEST(ExternalHosts, SessionIdsAreEightToEightyOfTheirCharacters) {
  EXPECT_TRUE(valid_session("abcdefgh"));
  EXPECT_TRUE(valid_session(std::string(80, 'a')));
  EXPECT_TRUE(valid_session("s_0123456789abcdef-X"));
  EXPECT_FALSE(valid_session("abcdefg"));
  EXPECT_FALSE(valid_session(std::string(81, 'a')));
  // The last entry is long enough but holds a letter outside ASCII; the others break the character
  // set with a dot, a slash and a space.
  for (std::string bad : {"abcdefgh.", "abcd/efgh", "abcd efgh", "abcdéfgh"}) {
    EXPECT_FALSE(valid_session(bad)) << bad;
  }
}

TEST(ExternalHosts, StartUpTakesThePrivateFileAndEndsWithTheMessageOfAnyOther) {
  const std::string good = ordered_json::array({good_host()}).dump();
  struct Case {
    std::string name;
    std::string content;
    int mode;
    // "link" points at a file that is written, "dangling" at one that is not. The first is refused
    // even though its target is private and good; the second starts like a service without the
    // file.
    enum { plain, link, dangling } shape;
    std::string message;  // "" = starts
  };
  const std::vector<Case> cases = {
      {"private file", good, 0600, Case::plain, ""},
      {"mode 0644", good, 0644, Case::plain, "external-hosts.json must be owner-private"},
      {"link to a good file", good, 0600, Case::link, "external-hosts.json must be owner-private"},
      {"dangling link", good, 0600, Case::dangling, ""},
      {"bad host", with("token", "x"), 0600, Case::plain, "invalid external credential"},
      {"too many", ordered_json(std::vector<ordered_json>(9, good_host())).dump(), 0600,
       Case::plain, "too many external hosts"},
  };
  // Declared before the services, so the processes are destroyed ahead of the directories they run
  // in.
  std::vector<std::unique_ptr<testing::ServiceFiles>> files;
  std::vector<std::unique_ptr<testing::ServiceProcess>> services;
  // All services are started here and waited for in a second loop, so their start-up times overlap
  // instead of adding up. The file has to be in place before its process is created.
  for (const Case& c : cases) {
    files.push_back(std::make_unique<testing::ServiceFiles>());
    const fs::path file = files.back()->state_dir / "external-hosts.json";
    const fs::path target = files.back()->root.path() / "hosts-target.json";
    if (c.shape == Case::plain) testing::write_file(file, c.content, c.mode);
    if (c.shape == Case::link) testing::write_file(target, c.content, c.mode);
    if (c.shape != Case::plain) fs::create_symlink(target, file);
    services.push_back(std::make_unique<testing::ServiceProcess>(files.back()->base_options()));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].message.empty()) {
      EXPECT_TRUE(services[i]->wait_ready());
    } else {
      EXPECT_EQ(services[i]->wait_exit(), 1);
      // The first line is the message; the file and its fix follow.
    const std::string err = services[i]->err();
    // The + 1 keeps the newline in the compared text. Without any newline, find gives npos, npos +
    // 1 wraps to 0 and the empty result fails the comparison.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "Error: " + cases[i].message + "\n");
      EXPECT_EQ(services[i]->out(), "");
    }
  }
}

}  // namespace
}  // namespace qel::desktop::external
