// The workspace tabs store through its routes and its file, on the real service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/files/tests/support/files_service.h"
#include "desktop/tests/support/descriptors_taken.h"
#include "desktop/workspace/tabs_store.h"

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;
using files_test::Service;
using nlohmann::json;
using testing::read_file;
using testing::Reply;
using testing::write_file;

// The whole body of a 400 answer. The tests compare it exactly, so it must match the service's
// text.
constexpr char GENERIC[] =
    "Operation failed; no automatic retry. Check the session before sending input again.";

std::string hex(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

// The object form of a request. Bodies with extra, missing or repeated keys are written by hand in
// the tests, as this cannot make them.
std::string change(const std::string& action, const std::string& device, const std::string& id) {
  return json{{"action", action}, {"device", device}, {"id", id}}.dump();
}

// The ids run from 0 to tabs - 1, so none repeats. The compact dump ends in "}]}", which the test
// of damaged files relies on to insert a key.
std::string tabs_file(std::uint64_t revision, int tabs) {
  json list = json::array();
  for (int i = 0; i < tabs; ++i) list.push_back({{"device", "local"}, {"id", hex(i)}});
  return json{{"revision", revision}, {"tabs", list}}.dump();
}

// Uses the wall clock because quarantine revisions are compared with it. Nanoseconds are cut, not
// rounded: 5 s and 7,900,000 ns give 5007.
std::uint64_t now_millis() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// A file put in place by a rename has another inode, so an equal number before and after shows
// that no new file replaced it. A failed stat gives 0.
ino_t inode(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class Tabs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.started()); }
  fs::path file() { return service_.state_dir() / "workspace-tabs.json"; }
  Reply mutate(const std::string& body) { return service_.post("/api/workspace-tabs", body); }
  json state() { return json::parse(service_.get("/api/workspace-tabs").body); }
  // The test framework builds a new fixture for each test, so every test starts with its own
  // service.
  Service service_;
};

TEST_F(Tabs, OpensAndClosesWithRevisionsAndWritesNothingWhenUnchanged) {
  Reply empty = service_.get("/api/workspace-tabs");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"revision":0,"tabs":[]})");
  EXPECT_FALSE(fs::exists(file()));
  // Closing a tab that is not open succeeds without a change, so the revision stays 0 and no file
  // appears.
  EXPECT_EQ(mutate(change("close", "local", hex(1))).body, R"({"revision":0,"tabs":[]})");
  EXPECT_FALSE(fs::exists(file()));

  Reply opened = mutate(change("open", "local", hex(1)));
  ASSERT_EQ(opened.status, 200);
  std::string expected = R"({"revision":1,"tabs":[{"device":"local","id":")" + hex(1) + R"("}]})";
  EXPECT_EQ(opened.body, expected);
  EXPECT_EQ(read_file(file()), expected);
  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  // The mask leaves the permission bits alone: only the owner may read or write the file.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Array forms are read too; the store writes objects.
  ASSERT_EQ(mutate(R"(["open","external-mini","s_)" + hex(2) + R"("])").status, 200);
  ino_t before = inode(file());
  // One tab already open and two that are not there: none changes the list, so the revision stays
  // at the 2 reached by the two opens.
  for (std::string same : {change("open", "local", hex(1)), change("close", "local", hex(3)),
                           change("close", "external-mini", "s_" + hex(3))}) {
    Reply reply = mutate(same);
    EXPECT_EQ(json::parse(reply.body)["revision"], 2) << same;
  }
  EXPECT_EQ(inode(file()), before);  // not rewritten

  // Case differences make different tabs.
  std::string upper = "ABCDEF" + hex(1).substr(6);
  // Six letters and the last 26 digits make 32 characters, so the id is valid in upper case and
  // becomes the third tab.
  ASSERT_EQ(mutate(change("open", "local", upper)).status, 200);
  EXPECT_EQ(state()["tabs"].size(), 3u);

  // Closing removes every copy of a hand-written duplicate.
  write_file(file(), R"([9,[["local",")" + hex(5) + R"("],{"id":")" + hex(5) +
                         R"(","device":"local"},["local",")" + hex(6) + R"("]]])");
  // The file holds revision 9 and three tabs, two of them the same tab in different forms. One
  // close removes both but counts once, giving 10, and the remaining array is written back as an
  // object.
  Reply closed = mutate(change("close", "local", hex(5)));
  EXPECT_EQ(closed.body,
            R"({"revision":10,"tabs":[{"device":"local","id":")" + hex(6) + R"("}]})");
}

TEST_F(Tabs, RefusesInvalidTabsWithoutTouchingTheFile) {
  // Well-formed requests with a bad value: a device name that is too long, empty or has a wrong
  // character, an id of 31 or 33 digits or with a "g", or an id whose form does not fit the
  // device. The "s_" prefix belongs to "external-" devices alone.
  for (const std::string& body :
       {change("open", std::string(33, 'd'), hex(1)), change("open", "", hex(1)),
        change("open", "my_mac", hex(1)), change("open", "my.mac", hex(1)),
        change("open", "local", hex(1).substr(1)), change("open", "local", hex(1) + "0"),
        change("open", "local", "g" + hex(1).substr(1)), change("open", "external-x", hex(1)),
        change("open", "External-x", "s_" + hex(1)), change("close", "local", "s_" + hex(1))}) {
    Reply reply = mutate(body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, GENERIC);
  }
  EXPECT_FALSE(fs::exists(file()));
  // The prefix is matched by case, so "External-x" is an ordinary device and takes a plain id. The
  // next line shows that 32 characters is the longest name, as 33 was refused above.
  EXPECT_EQ(mutate(change("open", "External-x", hex(1))).status, 200);
  EXPECT_EQ(mutate(change("open", std::string(32, 'd'), hex(1))).status, 200);

  // Here the shape of the request is wrong, which answers 422 instead of 400: an unknown key, no
  // action, an unknown action, a repeated key and an array that is too short.
  for (const std::string& body :
       {std::string(R"({"action":"open","device":"local","id":")") + hex(1) + R"(","x":1})",
        std::string(R"({"device":"local","id":")") + hex(1) + R"("})",
        std::string(R"({"action":"move","device":"local","id":")") + hex(1) + R"("})",
        std::string(R"({"action":"open","action":"open","device":"local","id":")") + hex(1) + R"("})",
        std::string(R"(["open","local"])")}) {
    EXPECT_EQ(mutate(body).status, 422) << body;
  }
  // Leading spaces are valid JSON, so it is the size alone that is refused.
  EXPECT_EQ(mutate(std::string(70'000, ' ') + change("open", "local", hex(1))).status, 413);
}

TEST_F(Tabs, HoldsAtMost128Tabs) {
  // Ids 0 to 127 fill the store. Opening 200 would make a 129th tab, while 127 is already open and
  // succeeds with the revision still 4.
  write_file(file(), tabs_file(4, 128));
  Reply refused = mutate(change("open", "local", hex(200)));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, GENERIC);
  Reply again = mutate(change("open", "local", hex(127)));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(json::parse(again.body)["revision"], 4);
  EXPECT_EQ(read_file(file()), tabs_file(4, 128));
}

TEST_F(Tabs, DamagedFilesAreQuarantinedUnderTheMillisecondRevision) {
  std::string exact = tabs_file(3, 2);
  // Trailing spaces keep the JSON valid while filling the file to the largest size accepted; one
  // more space makes the first damaged case below.
  exact += std::string(32'768 - exact.size(), ' ');
  write_file(file(), exact);
  EXPECT_EQ(state()["revision"], 3);
  EXPECT_EQ(read_file(file()), exact);

  std::string bad_tab = tabs_file(3, 1);
  // The last three characters are "}]}", so the text lands inside the tab object, just after its
  // id.
  bad_tab.insert(bad_tab.size() - 3, R"(,"x":1)");
  const std::vector<std::string> damaged = {
      exact + " ",
      tabs_file(3, 129),
      R"({"revision":3,"tabs":[],"x":1})",
      bad_tab,
      R"({"tabs":[]})",
      R"({"revision":3,"revision":3,"tabs":[]})",
      R"({"revision":3.0,"tabs":[]})",
      R"({"revision":3,"tabs":[{"device":"local","id":"nothex"}]})",
      "",
  };
  for (const std::string& bytes : damaged) {
    write_file(file(), bytes);
    // Read before the request, so the revision cannot be lower. The upper bound leaves a second
    // for a number moved on past names already taken.
    std::uint64_t before = now_millis();
    json reply = state();
    std::uint64_t revision = reply["revision"];
    EXPECT_GE(revision, before);
    EXPECT_LE(revision, now_millis() + 1000);
    EXPECT_EQ(reply["tabs"], json::array());
    std::string name = "workspace-tabs.corrupt-" + std::to_string(revision) + ".json";
    // Files set aside in earlier rounds are still there, so the newest must be listed first.
    EXPECT_EQ(reply["quarantined"][0], name);
    // The damaged bytes are moved aside unchanged, while an empty list under the new revision
    // takes their place.
    EXPECT_EQ(read_file(service_.state_dir() / name), bytes);
    EXPECT_EQ(read_file(file()), R"({"revision":)" + std::to_string(revision) + R"(,"tabs":[]})");
    // The next change continues from there.
    Reply opened = mutate(change("open", "local", hex(1)));
    EXPECT_EQ(json::parse(opened.body)["revision"], revision + 1);
  }
}

TEST_F(Tabs, ListsTheFiveNewestQuarantinedAndNeverReplacesOne) {
  for (int i = 0; i < 7; ++i) {
    write_file(service_.state_dir() / ("workspace-tabs.corrupt-100000000000" + std::to_string(i) +
                                       ".json"),
               "old");
  }
  json listed = state();
  // Of the seven names, ending in 0 to 6, only those ending in 6 down to 2 are listed.
  ASSERT_EQ(listed["quarantined"].size(), 5u);
  EXPECT_EQ(listed["quarantined"][0], "workspace-tabs.corrupt-1000000000006.json");
  EXPECT_EQ(listed["quarantined"][4], "workspace-tabs.corrupt-1000000000002.json");

  // Every name of the next two seconds is taken: the move takes the next free number. A busy
  // machine may take longer to write them, so the names run on until two seconds past the clock.
  std::uint64_t start = now_millis();
  std::uint64_t taken_end = start;
  while (taken_end < now_millis() + 2000) {
    write_file(service_.state_dir() /
                   ("workspace-tabs.corrupt-" + std::to_string(taken_end) + ".json"),
               "taken");
    // Ends one past the last name written, so the taken names run from start up to but not
    // including taken_end.
    ++taken_end;
  }
  write_file(file(), "damaged");
  json reply = state();
  // Read after the reply, so a value below taken_end proves that the move happened while the clock
  // was still among the taken names.
  std::uint64_t answered = now_millis();
  std::uint64_t revision = reply["revision"];
  // Moved before the clock left the taken names, it took the first free one; a machine slower
  // than that still never replaced a taken name.
  if (answered < taken_end) {
    EXPECT_EQ(revision, taken_end);
  } else {
    EXPECT_GE(revision, taken_end);
    EXPECT_LE(revision, answered);
  }
  EXPECT_EQ(read_file(service_.state_dir() /
                      ("workspace-tabs.corrupt-" + std::to_string(revision) + ".json")),
            "damaged");
  // Checks every 97th name, at least 21 of the 2000 or more, to keep the test short.
  for (std::uint64_t n = start; n < taken_end; n += 97) {
    EXPECT_EQ(read_file(service_.state_dir() /
                        ("workspace-tabs.corrupt-" + std::to_string(n) + ".json")),
              "taken");
  }
}

// With no descriptor to spare, the set-aside files cannot be listed: the answer fails rather than
// leave them out.
TEST(TabsAnswer, FailsRatherThanLeaveOutTheSetAsideFilesForWantOfDescriptors) {
  testing::PrivateDir dir;
  write_file(dir.path() / "workspace-tabs.corrupt-1000000000001.json", "old");
  // Shows first that the listing works with descriptors free, so the failure below can only come
  // from the shortage.
  const auto whole = workspace_tabs::answer(dir.path(), {});
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["quarantined"], json::array({"workspace-tabs.corrupt-1000000000001.json"}));
  bool failed = false;
  {
    // The outcome is kept in a variable so that the shortage ends with this block, before the
    // expectation is checked.
    testing::DescriptorsTaken taken(0);
    failed = !workspace_tabs::answer(dir.path(), {});
  }
  EXPECT_TRUE(failed);
}

// Shared view does not make the tabs read-only: an open is accepted, and a later read shows its
// revision.
TEST(TabsSharedView, AnswersTheSame) {
  Service shared({"--attach-only"});
  ASSERT_TRUE(shared.started());
  Reply opened = shared.post("/api/workspace-tabs", change("open", "local", hex(9)));
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(json::parse(shared.get("/api/workspace-tabs").body)["revision"], 1);
}

}  // namespace
}  // namespace qel::desktop
