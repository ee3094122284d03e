// Start-up decisions: the host name given with --name, the pinned workspace file, the launch
// arguments of ordinary and lab builds, and the address-line reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/logic/address_reader.h"
#include "app/logic/host_name.h"
#include "app/logic/launch_plan.h"
#include "app/logic/pinned_workspace.h"

namespace qel::app {
namespace {

// Exactly as long as the pinned file's rule wants: TextRules below has 63 and 65 characters
// refused.
const std::string CAPABILITY(64, 'a');

// Each row gives a raw name and what should come out. The longer row with é holds 46 scalars in 47
// bytes; the 40 scalars kept take 41 bytes, so a cut that counted bytes would fail here.
TEST(AppHostName, RemovesControlAndFormatScalarsAndKeepsForty) {
  struct Case {
    std::string raw, expected;
  } cases[] = {
      {"studio", "studio"},
      {"Ada\u2019s laptop", "Ada\u2019s laptop"},
      {"a\tb\u200Dc", "abc"},                       // tab (Cc) and zero-width joiner (Cf)
      {"", "This computer"},
      {"\t\u200B\u200D\x7f", "This computer"},      // nothing but control and format
      {std::string(41, 'x'), std::string(40, 'x')},
      {"\xC3\xA9" + std::string(45, 'e'), "\xC3\xA9" + std::string(39, 'e')},  // scalars, not bytes
      {"\xff\xfe", "This computer"},                // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(sanitised_host_name(c.raw), c.expected) << c.raw;
}

// The value loses its surrounding quotes of either kind, and the double-quoted row its backslash
// escapes too. An absent key gives empty text, which sanitised_host_name turns into "This
// computer".
TEST(AppHostName, PrettyNameFromMachineInfo) {
  EXPECT_EQ(pretty_host_name("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's \\\"box\\\"\"\n"), "Ada's \"box\"");
  EXPECT_EQ(pretty_host_name("PRETTY_HOSTNAME=plain\n"), "plain");
  EXPECT_EQ(pretty_host_name("PRETTY_HOSTNAME='single'"), "single");
  EXPECT_EQ(pretty_host_name("CHASSIS=laptop\n"), "");
}

// Gives each test a folder of its own, so the files of one test never meet those of another. Tests
// build a JSON text with document and store it with write.
class AppPinnedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array, not a
    // string literal.
    char pattern[] = "/tmp/qel-app-pinned-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path, ready for read_pinned_workspace. A second call with the same name
  // replaces the text of the first file.
  std::string write(const std::string& text, mode_t mode = 0600, const std::string& name = "pinned.json") {
    const auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text has reached the file
    // before anything reads it.
    std::ofstream(path) << text;
    // A mode given at creation passes through the umask; chmod does not, so 0640 and 0604 arrive
    // exactly as asked.
    chmod(path.c_str(), mode);
    return path.string();
  }
  // The values go in unescaped, and `extra` lands just before the closing brace, so it must bring
  // its own leading comma.
  static std::string document(const std::string& address, const std::string& capability,
                              const std::string& extra = "") {
    return R"({"address":")" + address + R"(","capability":")" + capability + "\"" + extra + "}";
  }

  std::filesystem::path dir_;
};

TEST_F(AppPinnedFile, AcceptsAPrivateFileAndGivesTheOrigin) {
  const auto workspace = read_pinned_workspace(write(document("127.0.0.1:4317", CAPABILITY)));
  ASSERT_TRUE(workspace);
  EXPECT_EQ(workspace->origin, "http://127.0.0.1:4317");
  EXPECT_EQ(workspace->home, "http://127.0.0.1:4317/#" + CAPABILITY);
  // Upper-case hex digits, port 1 and the owner's execute bit are all accepted.
  EXPECT_TRUE(read_pinned_workspace(write(document("127.0.0.1:1", std::string(64, 'F')), 0700)));
}

TEST_F(AppPinnedFile, TextRules) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {document("127.0.0.1:4317", std::string(63, 'a')), false},
      {document("127.0.0.1:4317", std::string(65, 'a')), false},
      {document("127.0.0.1:4317", std::string(63, 'a') + "g"), false},
      {document("127.0.0.1:4317", "ABCDEF" + std::string(58, '0')), true},
      {document("localhost:4317", CAPABILITY), false},
      {document("127.0.0.1", CAPABILITY), false},
      {document("127.0.0.1:", CAPABILITY), false},
      {document("127.0.0.1:99999", CAPABILITY), false},
      {document("127.0.0.1:4317 x", CAPABILITY), false},
      {document("127.0.0.1:4317", CAPABILITY, R"(,"other":"fine")"), true},
      {document("127.0.0.1:4317", CAPABILITY, R"(,"other":1)"), false},
      {document("127.0.0.1:4317", CAPABILITY, R"(,"other":{"a":"b"})"), false},
      {R"({"address":"127.0.0.1:4317"})", false},
      {"[]", false},
      {"not json", false},
      // Kept as the rule reads: user info or a path still give a loopback URL with a port.
      {document("x@127.0.0.1:4317/p", CAPABILITY), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pinned_workspace_from_text(c.text).has_value(), c.accepted) << c.text;
}

TEST_F(AppPinnedFile, FileRules) {
  // Acceptable text for the cases below, so a refusal there comes from the file's size, mode, kind
  // or owner and not from its content.
  const std::string good = document("127.0.0.1:4317", CAPABILITY);
  // 4,095 bytes are read, 4,096 refused.
  const std::string padded_4095 = document("127.0.0.1:4317", CAPABILITY,
                                           ",\"pad\":\"" + std::string(4095 - good.size() - 9, 'p') + "\"");
  // The padding member costs nine bytes besides its fill: eight for its comma, key, colon and
  // opening quote, one for the closing quote. This checks that sum before the limit is tested.
  ASSERT_EQ(padded_4095.size(), 4095u);
  EXPECT_TRUE(read_pinned_workspace(write(padded_4095, 0600, "4095")));
  // JSON allows a trailing space, so the text stays valid and only the size differs.
  EXPECT_FALSE(read_pinned_workspace(write(padded_4095 + " ", 0600, "4096")));
  EXPECT_FALSE(read_pinned_workspace(write(good, 0640, "0640")));
  EXPECT_FALSE(read_pinned_workspace(write(good, 0604, "0604")));
  EXPECT_FALSE(read_pinned_workspace((dir_ / "missing").string()));
  // The target would be accepted under its own path, so the refusal below is due to the link.
  const auto target = write(good, 0600, "target");
  std::filesystem::create_symlink(target, dir_ / "link");
  EXPECT_FALSE(read_pinned_workspace((dir_ / "link").string()));
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_pinned_workspace((dir_ / "fifo").string()));  // and does not hang
  std::filesystem::create_directory(dir_ / "folder");
  // With 0700 the folder passes the test on group and other bits, leaving its kind as the reason
  // to refuse it.
  chmod((dir_ / "folder").c_str(), 0700);
  EXPECT_FALSE(read_pinned_workspace((dir_ / "folder").string()));
  const auto foreign = write(good, 0600, "foreign");
  // Giving a file to another user normally takes root, so an ordinary run skips this case.
  if (getuid() == 0) {
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(read_pinned_workspace(foreign));
  }
  // The path is taken as written: no "~" expansion.
  EXPECT_FALSE(read_pinned_workspace("~/pinned.json"));
}

TEST(AppLaunchPlan, ArgumentsOfOrdinaryAndLabBuilds) {
  const BundleFolders folders{"/opt/q/bin", std::filesystem::path("/opt/q/share/qel-terminal")};
  const std::vector<std::string> head = {"--resource-binary", "/opt/q/bin/qel-terminal-resources",
                                         "--assets", "/opt/q/share/qel-terminal/web",
                                         "--session-binary", "/opt/q/bin/qel-terminal"};
  const std::vector<std::string> tail = {"--name", "box", "--kind", "laptop"};
  // Stands in for the maker of temporary folders and checks the pattern it is asked for. In the
  // table its path is expected only where the state directory is a number, not text.
  auto fresh = [](const std::string& pattern) -> std::optional<std::string> {
    EXPECT_EQ(pattern, "/tmp/qel-maclab-XXXXXX");
    return std::string("/tmp/qel-maclab-abc123");
  };
  // Takes `a` by value, so `head` is still unchanged for the next row.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b,
                 const std::vector<std::string>& c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  // `middle` is what a build adds between the common head and tail. The text "true" for
  // QELLabAllowCreate leaves --attach-only in place; only the JSON boolean removes it.
  struct Case {
    const char* info;
    std::vector<std::string> middle;
    std::optional<std::string> title;
  } cases[] = {
      {R"({"CFBundleIdentifier":"org.qel.terminal","QELLabStateDirectory":"/s"})", {}, std::nullopt},
      {R"({"CFBundleIdentifier":"org.qel.lab.terminal","QELLabStateDirectory":"/s"})",
       {"--attach-only", "--state-dir", "/s", "--disable-vault"}, std::string(TITLE_SHARED_VIEW)},
      {R"({"CFBundleIdentifier":"org.qel.lab.terminal","QELLabStateDirectory":"/s","QELLabAllowCreate":"true"})",
       {"--attach-only", "--state-dir", "/s", "--disable-vault"}, std::string(TITLE_SHARED_VIEW)},
      {R"({"CFBundleIdentifier":"org.qel.lab.terminal","QELLabStateDirectory":"/s","QELLabAllowCreate":true})",
       {"--state-dir", "/s", "--disable-vault"}, std::string(TITLE_SHARED_VIEW)},
      {R"({"CFBundleIdentifier":"org.qel.lab.terminal","QELLabStateDirectory":7})",
       {"--state-dir", "/tmp/qel-maclab-abc123", "--disable-vault"}, std::string(TITLE_LAB_ISOLATED)},
  };
  for (const auto& c : cases) {
    const auto plan = plan_launch(parse_bundle_info(c.info), folders, "box", fresh);
    EXPECT_EQ(plan.program, "/opt/q/bin/qel-terminal-desktop");
    EXPECT_EQ(plan.arguments, join(head, c.middle, tail)) << c.info;
    EXPECT_EQ(plan.title_before, c.title) << c.info;
    EXPECT_FALSE(plan.refusal);
  }
  // When no temporary folder can be made, a lab build without a state directory gets a refusal.
  const auto failed = plan_launch(parse_bundle_info(R"({"CFBundleIdentifier":"org.qel.lab.x"})"),
                                  folders, "box", [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(failed.refusal, std::string(TITLE_LAB_NO_RUNTIME));
  const auto unnamed = plan_launch({}, folders, "\u200B", fresh);
  // The head fills places 0 to 5 and an ordinary build adds no middle, so --name is at 6 and its
  // value at 7.
  EXPECT_EQ(unnamed.arguments[7], "This computer");
}

TEST(AppBundleInfo, ValuesOfAnotherTypeCountAsAbsent) {
  EXPECT_FALSE(parse_bundle_info(R"({"QELWorkspaceConfig":5})").workspace_config);
  EXPECT_EQ(parse_bundle_info(R"({"QELWorkspaceConfig":"/p"})").workspace_config, "/p");
  EXPECT_FALSE(parse_bundle_info(R"({"CFBundleIdentifier":["x"]})").identifier);
  // Broken JSON gives empty information instead of an exception.
  EXPECT_FALSE(parse_bundle_info("{broken").identifier);
  // Ordinary builds never read the lab keys.
  EXPECT_FALSE(parse_bundle_info(R"({"CFBundleIdentifier":"org.qel.terminal","QELLabStateDirectory":"/s"})")
                   .lab_state_directory);
}

TEST(AppAddressReader, AcceptsTheFirstLineOnlyOnceItsLineFeedArrived) {
  const std::string line = "http://127.0.0.1:1234/#" + CAPABILITY + "\n";
  {
    AddressReader reader;
    EXPECT_FALSE(reader.feed("http://127.0.0.1:12"));  // cut inside the port: not judged yet
    EXPECT_FALSE(reader.feed("34/#" + CAPABILITY));
    const auto workspace = reader.feed("\n");
    ASSERT_TRUE(workspace);
    EXPECT_EQ(workspace->origin, "http://127.0.0.1:1234");
    EXPECT_EQ(workspace->home, line.substr(0, line.size() - 1));
  }
  {
    AddressReader reader;  // empty lines before it are dropped
    EXPECT_TRUE(reader.feed("\n\n" + line));
  }
  {
    AddressReader reader;  // a character cut in two waits for its second half
    EXPECT_FALSE(reader.feed("\xC3"));
    EXPECT_FALSE(reader.feed("\xA9\n" + line));  // first line "é" is not a URL: never skipped
  }
  // In turn: a host name instead of the address, no port, another address, no URL at all, and a
  // byte that is not UTF-8.
  for (const std::string bad : {"http://localhost:1234/\n", "http://127.0.0.1/\n",
                                "http://10.0.0.1:80/\n", "garbage\n", "\xff\n"}) {
    AddressReader reader;
    EXPECT_FALSE(reader.feed(bad)) << bad;
    EXPECT_FALSE(reader.feed(line)) << bad;  // the bad first line keeps the reader waiting
  }
}

TEST(AppAddressReader, StopsAtItsCap) {
  AddressReader reader;
  EXPECT_FALSE(reader.feed(std::string(AddressReader::LIMIT - 1, 'x')));
  EXPECT_FALSE(reader.full());
  // These two characters take the total from one below the limit to one above it.
  EXPECT_FALSE(reader.feed("yy"));
  EXPECT_TRUE(reader.full());
  EXPECT_FALSE(reader.feed("\nhttp://127.0.0.1:1/#x\n"));
}

}  // namespace
}  // namespace qel::app
