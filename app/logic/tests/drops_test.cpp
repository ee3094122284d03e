// Drops: which paths are copied from temporary places, how copy failures keep the input, and
// the script that hands the paths to the page (checked by running it through node).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/logic/drops.h"
#include "app/logic/tests/run_node.h"

namespace qel::app {
namespace {

// Plays the file system in memory for readable_paths. A test fills links, folders, missing and
// refuse_copy first, then reads copies, logs and directories_made to see what was attempted. A
// path without an entry in links resolves to itself, so only the special cases need setting up.
struct FakeFiles : DropFiles {
  std::map<std::string, std::string> links;  // path -> resolved
  std::set<std::string> folders, missing, refuse_copy;
  int directories_made = 0;
  bool directory_fails = false;
  std::vector<std::string> copies, logs;

  std::optional<std::string> resolve(const std::string& path) override {
    if (missing.count(path)) return std::nullopt;
    const auto found = links.find(path);
    return found == links.end() ? path : found->second;
  }
  bool copyable(const std::string& resolved) override { return !folders.count(resolved); }
  std::optional<std::string> make_drop_directory() override {
    // Counted before the failure check, so a failed attempt counts too; the stuck case below
    // relies on this to see that the folder was tried once. The count also names the folder, so
    // the first one is D1.
    ++directories_made;
    if (directory_fails) return std::nullopt;
    return "/cache/drops/D" + std::to_string(directories_made);
  }
  std::optional<std::string> copy(const std::string& from, const std::string& to) override {
    // Refusals go by source path, while copies holds destinations. A second copy to the same
    // destination is therefore refused, which is how two different files named shot.png collide in
    // one drop. An empty result means success.
    if (refuse_copy.count(from) || std::find(copies.begin(), copies.end(), to) != copies.end())
      return std::string("File exists");
    copies.push_back(to);
    return std::nullopt;
  }
  void log(const std::string& line) override { logs.push_back(line); }
};

TEST(AppDrops, TemporaryPlaces) {
  EXPECT_TRUE(temporary_path("/tmp/a.png", "/tmp", 1000));
  EXPECT_TRUE(temporary_path("/tmpx/a.png", "/tmp", 1000));  // a plain prefix, as the rule reads
  EXPECT_TRUE(temporary_path("/private/var/folders/x/a", "/tmp", 1000));
  EXPECT_TRUE(temporary_path("/home/a/TemporaryItems/x/a", "/tmp", 1000));
  // The number passed in selects the user's own folder under /run/user: 1000 matches here, and the
  // same path under 1001 does not count.
  EXPECT_TRUE(temporary_path("/run/user/1000/doc/AB12/a.png", "/tmp", 1000));
  EXPECT_FALSE(temporary_path("/run/user/1001/doc/AB12/a.png", "/tmp", 1000));
  EXPECT_FALSE(temporary_path("/home/a/Desktop/a.png", "/tmp", 1000));
}

TEST(AppDrops, CopiesTemporaryFilesIntoOneFolderPerDrop) {
  FakeFiles files;
  // The copy takes its name from the resolved file, not from the link: link.png arrives as
  // D1/shot.png. That also sets up the clash with /tmp/other/shot.png further on.
  files.links["/tmp/link.png"] = "/tmp/real/shot.png";
  files.folders.insert("/tmp/folder");
  files.missing.insert("/tmp/gone.txt");
  const std::vector<std::string> in = {"/home/a/Desktop/keep.png", "/tmp/link.png", "/tmp/folder",
                                       "/tmp/gone.txt", "/tmp/other/shot.png", "/tmp/b.txt"};
  const auto out = readable_paths(in, "/tmp", 1000, files);
  // One path comes out for each path that went in, in the same order. The folder, the missing file
  // and the refused copy keep their original path instead of being dropped.
  EXPECT_EQ(out, (std::vector<std::string>{"/home/a/Desktop/keep.png", "/cache/drops/D1/shot.png",
                                           "/tmp/folder", "/tmp/gone.txt", "/tmp/other/shot.png",
                                           "/cache/drops/D1/b.txt"}));
  EXPECT_EQ(files.directories_made, 1);
  // Only the refused copy is logged; a folder or a missing file is passed through silently.
  EXPECT_EQ(files.logs, std::vector<std::string>{
                            "QEL drop: could not copy /tmp/other/shot.png: File exists"});
  // No temporary file: no folder at all.
  FakeFiles quiet;
  EXPECT_EQ(readable_paths({"/home/a/x"}, "/tmp", 1000, quiet), std::vector<std::string>{"/home/a/x"});
  EXPECT_EQ(quiet.directories_made, 0);
  // No folder can be made: every input stays, and the folder is tried once.
  FakeFiles stuck;
  stuck.directory_fails = true;
  EXPECT_EQ(readable_paths({"/tmp/a", "/tmp/b"}, "/tmp", 1000, stuck),
            (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  EXPECT_EQ(stuck.directories_made, 1);
}

std::string drops_through_node(const std::string& script) {
  // Node has no window object, so one is defined whose qelDropFiles prints its argument as JSON.
  // The tests then compare what the page would receive, not how the script is spelled.
  return run_in_node(
      "globalThis.window={qelDropFiles:(p)=>process.stdout.write(JSON.stringify(p))};\n" + script +
      ";\n");
}

TEST(AppDrops, ScriptRoundTripsThroughNode) {
  EXPECT_FALSE(drop_script({}));
  // A path that is not valid UTF-8 is left out, and a list left empty that way gives no script,
  // just as an empty input does.
  EXPECT_FALSE(drop_script({"/tmp/\xff"}));
  const auto script = drop_script({"/home/a/a\"b\\c", "/home/a/\xff.bin", "/home/a/\u00e9 x</script>"});
  ASSERT_TRUE(script);
  // Searching backwards from position 0 makes this a prefix test. The guard in front lets the
  // script do nothing on a page that has not defined qelDropFiles.
  EXPECT_EQ(script->rfind("window.qelDropFiles&&window.qelDropFiles([", 0), 0u);
  EXPECT_EQ(drops_through_node(*script), R"(["/home/a/a\"b\\c","/home/a/é x</script>"])");
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("/f" + std::to_string(i));
  // Of 40 paths only the first 32 are handed over, /f0 to /f31. The closing bracket in the next
  // check shows that /f31 is the last one.
  EXPECT_EQ(drops_through_node(*drop_script(many)).find("/f32"), std::string::npos);
  EXPECT_NE(drops_through_node(*drop_script(many)).find("\"/f31\"]"), std::string::npos);
  EXPECT_EQ(dropped_image_name(1700000000), "image-1700000000.png");
  // With the point of the drop, for the page to find the session there.
  const auto at = drop_script({"/home/a/x"}, DropPoint{120.5, 40});
  ASSERT_TRUE(at);
  EXPECT_EQ(run_in_node("globalThis.window={qelDropFiles:(p,at)=>process.stdout.write(JSON.stringify([p,at]))};\n" +
                        *at + ";\n"),
            R"([["/home/a/x"],{"x":120.5,"y":40}])");
  EXPECT_FALSE(drop_script({}, DropPoint{1, 1}));
}

TEST(AppDrops, RealFoldersArePrivateAndCopiesNeverReplace) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/qel-app-cache-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path cache = pattern;
  RealDropFiles files(cache);
  const auto folder = files.make_drop_directory();
  ASSERT_TRUE(folder);
  const auto name = std::filesystem::path(*folder).filename().string();
  // A UUID in text form is 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(name.find_first_of("abcdef"), std::string::npos);  // upper-case UUID
  for (const auto& level : {cache / "qel-terminal", cache / "qel-terminal" / "drops",
                            std::filesystem::path(*folder)}) {
    struct stat status {};
    ASSERT_EQ(stat(level.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u) << level;
  }
  std::ofstream(cache / "a.txt") << "a";
  // copy returns the error text, so a false result is success here. write_private_image below
  // reports the other way round: true when the file was written.
  EXPECT_FALSE(files.copy((cache / "a.txt").string(), *folder + "/a.txt"));
  EXPECT_TRUE(files.copy((cache / "a.txt").string(), *folder + "/a.txt"));  // exists: refused
  const std::string image = *folder + "/" + dropped_image_name(1);
  EXPECT_TRUE(write_private_image(image, "png bytes"));
  struct stat status {};
  ASSERT_EQ(stat(image.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_FALSE(write_private_image(image, "again"));
  EXPECT_NE(*files.make_drop_directory(), *folder);
  std::filesystem::remove_all(cache);
}

}  // namespace
}  // namespace qel::app
