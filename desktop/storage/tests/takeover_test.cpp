/*
 * Runs take_over_lasting_files on an old and a new folder and compares the complete trees
 * afterwards. The fixture makes both folders owner-only under one temporary root; write and
 * set_age prepare contents, modes and ages, and files turns a tree into a map from relative path
 * to content, so a single comparison catches missing, changed and stray files. The tests go from a
 * plain move and its repetition, through name clashes settled by modification time, to links,
 * foreign owners and two threads working on the same folders.
 */
#include "desktop/storage/takeover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qel-takeover-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    old_ = root_ / "old";
    new_ = root_ / "new";
    fs::create_directory(old_);
    fs::create_directory(new_);
    // The modes are set explicitly because the umask may leave new folders open to others, and an
    // old folder that others may enter is passed over.
    fs::permissions(old_, fs::perms::owner_all);
    fs::permissions(new_, fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static void write(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    // Names such as "session-labels/x.json" need their folder first. The mode is set after
    // writing, since the umask would otherwise decide it.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  static std::string text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Every file under a folder with its content.
  static std::map<std::string, std::string> files(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      // is_directory follows links, so the link check comes first: a link to a folder is then
      // listed as "-> target" and not passed over as a folder. Real folders are not listed, so an
      // empty one left behind does not affect a comparison.
      if (entry.is_symlink() || !entry.is_directory()) {
        found[fs::relative(entry.path(), folder).string()] =
            entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                               : text(entry.path());
      }
    }
    return found;
  }
  static void set_age(const fs::path& path, int seconds_ago) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }

  fs::path root_, old_, new_;
};

// An id of 32 hexadecimal digits before the suffix. The bare ".recipe.json" among the staying
// files shows that the suffix alone does not make a file a recipe.
const std::string RECIPE = "0123456789abcdef0123456789abcdef.recipe.json";

TEST_F(Folders, TakesOverWhatOutlivesARestartOnceAndLeavesWhatLivesWithTheSessions) {
  const std::map<std::string, std::string> lasting = {
      {"workspace-tabs.json", R"({"revision":2,"tabs":[]})"},
      {"workspace-tabs.corrupt-1700000000000.json", "{"},
      {"workspace-layout.json", R"({"revision":1,"tiles":[],"layouts":{}})"},
      {"workspace-layout.json.unreadable-1-2", "x"},
      {RECIPE, R"({"schema":"qel.session.recipe.v1"})"},
      {"ui-state.json", R"({"last_session":"a"})"},
      {"devices.json", R"({"schema":"qel.devices.v1","devices":[]})"},
      {"external-hosts.json", "[]"},
      {"session-labels/local-0123456789abcdef0123456789abcdef.json", R"({"name":"build"})"},
  };
  // Some of these sit close to names that are taken: the log and the lock carry the same id as the
  // recipe, yet must stay.
  const std::map<std::string, std::string> staying = {
      {"0123456789abcdef0123456789abcdef.log", "log"},
      {"0123456789abcdef0123456789abcdef.recipe.lock", ""},
      {"restore.json", "[]"},
      {"view-snapshot.json", "{}"},
      {"view-actions.json", "[]"},
      {"agents.json", "{}"},
      {"dropbox/0123/a.txt", "dropped"},
      {".recipe.json", "not a recipe of a session"},
  };
  for (const auto& [name, content] : lasting) write(old_ / name, content);
  for (const auto& [name, content] : staying) write(old_ / name, content);
  ::chmod((old_ / "external-hosts.json").c_str(), 0644);  // taken as it is, refused as it was

  ASSERT_TRUE(take_over_lasting_files(old_, new_));
  // The two comparisons together prove a move: each lasting file is in the new folder with its
  // bytes and gone from the old one, and no staying file was copied or lost.
  EXPECT_EQ(files(new_), lasting);
  EXPECT_EQ(files(old_), staying);
  struct stat status {};
  // The mode travels with the file: 0600 stays 0600, and the wider 0644 is not tightened on the
  // way.
  ASSERT_EQ(::stat((new_ / "devices.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((new_ / "external-hosts.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);

  // Once: a second start finds nothing more to take, and changes nothing.
  write(new_ / "workspace-tabs.json", R"({"revision":3,"tabs":[]})");
  ASSERT_TRUE(take_over_lasting_files(old_, new_));
  EXPECT_EQ(text(new_ / "workspace-tabs.json"), R"({"revision":3,"tabs":[]})");
  EXPECT_EQ(files(old_), staying);
}

TEST_F(Folders, AFileAlreadyInTheLastingPlaceKeepsTheNewerAtItsNameAndLosesNothing) {
  // Ages are in seconds before now, so the smaller number is the newer file: 60 for old and 10 for
  // new means the new folder already holds the later one.
  struct Case {
    std::string name;
    std::string old_text, new_text;
    int old_age, new_age;
    std::map<std::string, std::string> after;
  };
  const std::string label = "session-labels/local-0123456789abcdef0123456789abcdef.json";
  // Equal contents leave one copy and no ".earlier-1". Otherwise the newer bytes get the plain
  // name, whichever folder they came from: in the third case the old folder's file is 10 seconds
  // old, takes the name, and the 60-second one is set aside.
  const std::vector<Case> cases = {
      {"devices.json", "same", "same", 60, 10, {{"devices.json", "same"}}},
      {"devices.json",
       "older",
       "newer",
       60,
       10,
       {{"devices.json", "newer"}, {"devices.json.earlier-1", "older"}}},
      {"devices.json",
       "newer",
       "older",
       10,
       60,
       {{"devices.json", "newer"}, {"devices.json.earlier-1", "older"}}},
      {RECIPE, "older", "newer", 60, 10, {{RECIPE, "newer"}, {RECIPE + ".earlier-1", "older"}}},
      // A label is the name a person gave a session: the later one stands, as a rename would.
      {label, "older", "newer", 60, 10, {{label, "newer"}}},
      {label, "newer", "older", 10, 60, {{label, "newer"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.old_text);
    // Each case starts from empty folders, or an ".earlier-1" from the case before would show up
    // in the comparison.
    fs::remove_all(old_);
    fs::remove_all(new_);
    fs::create_directory(old_);
    fs::create_directory(new_);
    fs::permissions(old_, fs::perms::owner_all);
    fs::permissions(new_, fs::perms::owner_all);
    write(old_ / c.name, c.old_text);
    write(new_ / c.name, c.new_text);
    // Ages are set after both writes, because writing a file resets its modification time.
    set_age(old_ / c.name, c.old_age);
    set_age(new_ / c.name, c.new_age);
    ASSERT_TRUE(take_over_lasting_files(old_, new_));
    EXPECT_EQ(files(new_), c.after);
    EXPECT_FALSE(fs::exists(old_ / c.name));
  }
}

TEST_F(Folders, NeverFollowsALinkNorTakesAnotherAccountsFile) {
  const fs::path elsewhere = root_ / "elsewhere";
  write(elsewhere / "devices.json", "someone's devices");
  // One link stands in for a file and one for a folder, both under names that are otherwise taken
  // over, so only their being links keeps them out.
  fs::create_symlink(elsewhere / "devices.json", old_ / "devices.json");
  fs::create_directory_symlink(elsewhere, old_ / "session-labels");
  write(old_ / "workspace-tabs.json", "another account's tabs");
  // Only root can hand the file to another account. For other users it is removed, because as
  // their own file it would be taken and the check for an empty new folder would fail.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((old_ / "workspace-tabs.json").c_str(), 65534, 65534), 0);
  } else {
    fs::remove(old_ / "workspace-tabs.json");
  }
  ASSERT_TRUE(take_over_lasting_files(old_, new_));
  EXPECT_TRUE(files(new_).empty()) << files(new_).size();
  EXPECT_TRUE(fs::is_symlink(old_ / "devices.json"));
  EXPECT_EQ(text(elsewhere / "devices.json"), "someone's devices");

  // An old place that is a link, or a folder others may enter, is not looked into at all.
  const fs::path linked = root_ / "linked";
  write(elsewhere / "ui-state.json", "{}");
  // Made owner-only first, so the link is the only reason to pass over this place; the group bits
  // added next are the only reason in the second call. Both calls succeed, so a true result does
  // not mean that something was moved.
  fs::permissions(elsewhere, fs::perms::owner_all);
  fs::create_directory_symlink(elsewhere, linked);
  ASSERT_TRUE(take_over_lasting_files(linked, new_));
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(take_over_lasting_files(elsewhere, new_));
  EXPECT_TRUE(fs::exists(elsewhere / "ui-state.json"));
  EXPECT_TRUE(files(new_).empty());
  // A missing old place is nothing to take.
  EXPECT_TRUE(take_over_lasting_files(root_ / "missing", new_));
}

TEST_F(Folders, TwoStartsAtOnceTakeEachFileOverOnce) {
  std::map<std::string, std::string> lasting;
  // Makes 400 files, a recipe and a label for each number. The number is padded to 32 hexadecimal
  // digits, so 10 becomes 30 zeros and "0a"; with the suffix that is 44 characters, which fits the
  // buffer.
  for (int i = 0; i < 200; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%032x.recipe.json", i);
    lasting[name] = "recipe " + std::to_string(i);
    lasting["session-labels/local-" + std::to_string(i) + ".json"] = "label " + std::to_string(i);
  }
  for (const auto& [name, content] : lasting) write(old_ / name, content);
  // Each thread writes only its own flag, and both are read after the joins, so they need no lock.
  bool first = false, second = false;
  std::thread one([&] { first = bool(take_over_lasting_files(old_, new_)); });
  std::thread two([&] { second = bool(take_over_lasting_files(old_, new_)); });
  one.join();
  two.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // Whichever thread loses the race for a file must neither fail nor set a second copy aside: an
  // extra ".earlier-1" would break this comparison.
  EXPECT_EQ(files(new_), lasting);
  EXPECT_TRUE(files(old_).empty());
}

}  // namespace
}  // namespace qel::desktop
