// Session labels on disk and the process usage of a session's tree.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/sessions/labels.h"
#include "desktop/sessions/process_usage.h"

namespace qel::desktop::session_summary {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exactly 32 digits, a to f in both cases, so a rule that took only lowercase would fail the tests
// that save it.
const std::string HEX32 = "0123456789abcdefABCDEF0123456789";

class LabelStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qel-labels-XXXXXX").string();
    // mkdtemp fills in the X's in place, so the pattern has to be a writable string. Each test
    // gets a directory of its own.
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Plants raw content without going through save(), so the listing tests can use files that
  // save() would refuse. The temporary stream closes at the end of its statement, which flushes
  // the content before labels() reads it.
  void write_file(const std::string& name, const std::string& content) {
    fs::create_directories(dir_ / "session-labels");
    std::ofstream(dir_ / "session-labels" / name) << content;
  }
  fs::path dir_;
};

TEST(LabelRule, AcceptsAndRefuses) {
  // The form of the id depends on the device: external-box needs the s_ prefix and local refuses
  // it. The length cases sit on either side of each limit: 64 and 65 bytes for the device, 160 and
  // 161 for the name.
  struct Case {
    Label label;
    bool valid;
  } cases[] = {
      {{"local", HEX32, "build"}, true},
      {{"external-box", "s_" + HEX32, "remote"}, true},
      {{"external-box", HEX32, "plain id on external"}, false},
      {{"local", "s_" + HEX32, "s_ id on ordinary device"}, false},
      {{"local", HEX32.substr(1), "31 digits"}, false},
      {{"local", HEX32 + "0", "33 digits"}, false},
      {{"", HEX32, "empty device"}, false},
      {{std::string(64, 'd'), HEX32, "64-byte device"}, true},
      {{std::string(65, 'd'), HEX32, "65-byte device"}, false},
      {{"my.device", HEX32, "period in device"}, false},
      {{"local", HEX32, "   "}, false},
      {{"local", HEX32, "\xe3\x80\x80 \xc2\xa0"}, false},  // ideographic and no-break spaces
      {{"local", HEX32, "tab\there"}, false},
      {{"local", HEX32, "c1 control \xc2\x85"}, false},
      {{"local", HEX32, std::string(160, 'n')}, true},
      {{"local", HEX32, std::string(161, 'n')}, false},
      {{"local", HEX32, "caf\xc3\xa9 \xe2\x9c\x93"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.label.valid(), c.valid) << c.label.device << " " << c.label.id << " "
                                        << c.label.name;
  }
}

// The reader judges shape only: the id "x" passes here, though valid() wants 32 digits.
TEST(LabelReader, ShapesAndRepeatedKeys) {
  EXPECT_TRUE(read_label(R"({"device":"local","id":"x","name":"n"})"));
  EXPECT_TRUE(read_label(R"(["local","x","n"])"));
  EXPECT_FALSE(read_label(R"({"device":"local","id":"x","name":"n","extra":1})"));
  EXPECT_FALSE(read_label(R"({"device":"local","id":"x"})"));
  // A plain nlohmann parse keeps the last of two equal keys without an error, so a repeat has to
  // be caught during parsing.
  EXPECT_FALSE(read_label(R"({"device":"local","id":"x","name":"n","name":"m"})"));
  EXPECT_FALSE(read_label(R"({"device":"local","id":"x","name":7})"));
  EXPECT_FALSE(read_label(R"(["local","x"])"));
  EXPECT_FALSE(read_label("not json"));
}

TEST_F(LabelStore, SaveTrimsWritesPrivatelyAndReplaces) {
  ASSERT_TRUE((Label{"local", HEX32, "  first  "}.save(dir_)));
  // Spaces at the ends are trimmed, but control characters there are refused, not stripped.
  EXPECT_FALSE((Label{"local", HEX32, "\tsecond\n"}.save(dir_)));  // a tab is refused
  ASSERT_TRUE((Label{"local", HEX32, " second "}.save(dir_)));
  fs::path file = dir_ / "session-labels" / ("local-" + HEX32 + ".json");
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // Compares the exact bytes: compact JSON, the trimmed name and no final newline.
  EXPECT_EQ(content, R"({"device":"local","id":")" + HEX32 + R"(","name":"second"})");
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Nothing but the label file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "session-labels"), {}), 1);
  EXPECT_EQ(labels(dir_).value(), json({{"local/" + HEX32, "second"}}));
}

TEST_F(LabelStore, BlankNameIsRefusedAndWritesNothing) {
  auto saved = Label{"local", HEX32, "   "}.save(dir_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.message(), "invalid session label");
  // The name has to be checked before the folder is created, or a refused save would leave an
  // empty folder.
  EXPECT_FALSE(fs::exists(dir_ / "session-labels"));
}

TEST_F(LabelStore, ListingSkipsWhatIsNoValidLabelAndIgnoresFileNames) {
  EXPECT_EQ(labels(dir_).value(), json::object());  // no folder yet
  // The key comes from the content: neither the .txt ending nor a name unlike device-id.json
  // matters.
  write_file("anything.txt", R"({"device":"peer","id":")" + HEX32 + R"(","name":"kept"})");
  write_file("extra.json",
             R"({"device":"local","id":")" + HEX32 + R"(","name":"x","color":"red"})");
  // The shape is right, but the id breaks the label rule, so the listing must apply both checks.
  write_file("bad-rule.json", R"({"device":"local","id":"short","name":"x"})");
  write_file("garbage.json", "{");
  fs::create_directories(dir_ / "session-labels" / "folder.json");
  EXPECT_EQ(labels(dir_).value(), json({{"peer/" + HEX32, "kept"}}));
}

TEST_F(LabelStore, ListingReadsAtMostTheFirst6400Entries) {
  fs::create_directories(dir_ / "session-labels");
  for (int i = 0; i < 6'401; ++i) {
    // 32 hex digits and the terminator. Each id is distinct, as equal ones would share a key and
    // lower the count.
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    write_file(std::to_string(i), R"({"device":"local","id":")" + std::string(id) +
                                      R"(","name":"n"})");
  }
  // One file more than the limit. Directory order is unspecified, so only the count is checked,
  // not which label is left out.
  EXPECT_EQ(labels(dir_).value().size(), 6'400u);
}

// Pid 12 is listed before its parent 11, so a single pass in list order would miss it. From 10 the
// tree is 10, 11, 12 and 13: cpu 2 + 1.5 + 0.25 = 3.75 and resident 1000 + 10 + 100 = 1110, with
// null or absent values adding nothing.
TEST(ProcessUsage, SumsTheWholeTree) {
  json snapshot = json::parse(R"({"at": 1700000000, "processes": [
    {"pid": 12, "ppid": 11, "cpu": 1.5, "resident": 100},
    {"pid": 10, "ppid": 1, "cpu": 2, "resident": 1000},
    {"pid": 11, "ppid": 10, "cpu": null, "resident": 10},
    {"pid": 13, "ppid": 10, "cpu": 0.25},
    {"pid": 20, "ppid": 1, "cpu": 50, "resident": 5}]})");
  EXPECT_EQ(usage(snapshot, 10),
            json::parse(R"({"at":1700000000,"cpu":3.75,"processes":4,"resident":1110,
                            "state":"sampled"})"));
  EXPECT_EQ(usage(snapshot, 20)["processes"], 1);
}

TEST(ProcessUsage, UnknownWithoutPidListOrProcess) {
  json unknown = {{"state", "unknown"}};
  json snapshot = json::parse(R"({"processes":[{"pid":5,"ppid":1,"cpu":1,"resident":1}]})");
  EXPECT_EQ(usage(json{{"state", "starting"}}, 5), unknown);
  EXPECT_EQ(usage(snapshot, std::nullopt), unknown);
  EXPECT_EQ(usage(snapshot, 6), unknown);
  // A missing sample time doesn't make the usage unknown.
  EXPECT_EQ(usage(snapshot, 5)["at"], nullptr);
}

TEST(ProcessUsage, ResidentSaturatesAndWrongTypesCountAsMissing) {
  json snapshot = json::parse(R"({"at":"t","processes":[
    {"pid":1,"ppid":0,"cpu":"high","resident":18446744073709551615},
    {"pid":2,"ppid":1,"cpu":1,"resident":5},
    {"pid":3,"ppid":"1","cpu":1,"resident":5},
    {"pid":4,"ppid":2,"cpu":1,"resident":-5}]})");
  // Pid 3 has a string as its ppid, so it joins no tree and 1, 2 and 4 remain. Adding 5 to the
  // largest 64-bit value would wrap to 4, so the sum stays at the maximum. The text cpu and the
  // negative resident add nothing.
  auto result = usage(snapshot, 1);
  EXPECT_EQ(result["resident"], 18446744073709551615ull);
  EXPECT_EQ(result["processes"], 3);
  EXPECT_EQ(result["cpu"], 2.0);
}

}  // namespace
}  // namespace qel::desktop::session_summary
