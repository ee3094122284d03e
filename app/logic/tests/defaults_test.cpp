// User defaults: a saved setting keeps the others, and a damaged file is moved aside (and said
// so on standard error) before a fresh one is written, never overwritten with one key.
#include "app/logic/defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qel::app {
namespace {

namespace fs = std::filesystem;

// A throwaway folder, removed with everything in it when the object goes out of scope. The order
// of the members matters: file is built from root, so root must be declared first.
struct DefaultsFolder {
  fs::path root = [] {
    char pattern[] = "/tmp/qel-app-defaults-XXXXXX";
    return fs::path(mkdtemp(pattern));
  }();
  fs::path file = root / "qel-terminal" / "defaults.json";
  ~DefaultsFolder() { fs::remove_all(root); }

  // Finds moved-aside files by their name prefix. The parent folder must exist by now, since
  // directory_iterator throws on a missing one; both tests call this after a successful save.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
      if (entry.path().filename().string().rfind("defaults.json.unreadable-", 0) == 0)
        found.push_back(entry.path());
    return found;
  }
};

std::string content(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& text, mode_t mode) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written before the
  // mode changes. chmod then sets the mode exactly, whatever the umask took away at creation.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(AppDefaults, ASavedSettingKeepsTheOthers) {
  DefaultsFolder folder;
  Defaults defaults(folder.file);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(defaults.set_string("NSWindow Frame QELMainWindow", "1 2 3 4"));
  ASSERT_TRUE(defaults.set_boolean("QELBrowserMemorySaver", false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(defaults.string("NSWindow Frame QELMainWindow"), "1 2 3 4");
  EXPECT_EQ(defaults.boolean("QELBrowserMemorySaver"), false);
  EXPECT_TRUE(folder.set_aside().empty());
  struct stat status {};
  ASSERT_EQ(::stat(folder.file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(AppDefaults, ADamagedFileIsMovedAsideBeforeAFreshOneIsWritten) {
  // The closing brace is missing, which alone makes the first case invalid. The mode and link
  // cases add it, so their text is valid JSON and only the mode or the link can cause the refusal.
  const std::string saved =
      R"({"QELBrowserSearchEngine": "duck", "QELAccessWindowSize": "900 700")";
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    bool link = false;
  } cases[] = {
      {"not JSON", saved, 0600},
      {"not an object", "[1, 2]", 0600},
      {"not private", saved + "}", 0644},
      {"a symbolic link", saved + "}", 0600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultsFolder folder;
    if (c.link) {
      write(folder.root / "elsewhere.json", c.text, c.mode);
      fs::create_directories(folder.file.parent_path());
      fs::create_symlink(folder.root / "elsewhere.json", folder.file);
    } else {
      write(folder.file, c.text, c.mode);
    }
    Defaults defaults(folder.file);
    EXPECT_FALSE(defaults.string("QELBrowserSearchEngine"));
    // Capture starts after the read above, so the message checked below has to come from the save.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(defaults.set_string("NSWindow Frame QELMainWindow", "1 2 3 4"));
    const std::string said = testing::internal::GetCapturedStderr();
    const auto aside = folder.set_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(content(aside[0]), c.text);
    // The link itself must be moved, not a copy of its target; content() above follows it to the
    // text in elsewhere.json.
    EXPECT_EQ(fs::is_symlink(aside[0]), c.link);
    EXPECT_NE(said.find(aside[0].filename().string()), std::string::npos) << said;
    // Equality on the whole object shows that no key from the damaged text is carried over.
    EXPECT_EQ(nlohmann::json::parse(content(folder.file)),
              (nlohmann::json{{"NSWindow Frame QELMainWindow", "1 2 3 4"}}));
    EXPECT_FALSE(fs::is_symlink(folder.file));
    // The fresh file is believed from now on: nothing more is moved aside.
    ASSERT_TRUE(defaults.set_boolean("QELBrowserMemorySaver", true));
    EXPECT_EQ(folder.set_aside().size(), 1u);
    EXPECT_EQ(defaults.string("NSWindow Frame QELMainWindow"), "1 2 3 4");
  }
}

}  // namespace
}  // namespace qel::app
