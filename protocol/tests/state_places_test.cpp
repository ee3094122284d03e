/*
 * Checks which folder receives the lasting files, given the state directory, XDG_STATE_HOME and
 * HOME, and how a private folder is made or refused. The first test changes the process
 * environment through Variable, which puts the old values back; the second works in a fresh
 * temporary folder.
 */
#include "protocol/state_places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qel {
namespace {

// Sets or clears an environment variable for one scope.
class Variable {
 public:
  Variable(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before setenv, since the pointer from getenv need not survive the
    // change. An empty optional records that the variable was not set, which the destructor
    // restores by unsetting it.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~Variable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StatePlaces, TheDefaultStateDirectoryKeepsItsLastingFilesInTheUsersStateFolder) {
  const std::string tmp = "/tmp/qel-terminal-" + std::to_string(::geteuid());
  EXPECT_EQ(default_state_dir(), tmp);
  struct Case {
    std::optional<std::string> xdg_state_home, home;
    std::string state_dir, lasting;
  };
  // An empty or relative XDG_STATE_HOME falls back to HOME. The last row differs from the default
  // by a slash and comes back as given, so the choice rests on the exact text of the path.
  const std::vector<Case> cases = {
      {"/x/state", "/h", tmp, "/x/state/qel-terminal"},
      {std::nullopt, "/h", tmp, "/h/.local/state/qel-terminal"},
      {"", "/h", tmp, "/h/.local/state/qel-terminal"},
      {"relative/state", "/h", tmp, "/h/.local/state/qel-terminal"},  // not absolute: ignored
      // A folder chosen for the state keeps everything in it, as it always did.
      {"/x/state", "/h", "/srv/qel-state", "/srv/qel-state"},
      {"/x/state", "/h", tmp + "/", tmp + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state_dir + " " + c.xdg_state_home.value_or("(unset)"));
    Variable state("XDG_STATE_HOME", c.xdg_state_home);
    Variable home("HOME", c.home);
    EXPECT_EQ(lasting_dir_for(c.state_dir), c.lasting);
  }
}

TEST(StatePlaces, MakesAMissingFolderPrivateAndRefusesOneThatIsNot) {
  // mkdtemp writes the chosen name over the six X in place, hence a modifiable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-places-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(pattern.data());
  const std::string made = (root / "home/.local/state/qel-terminal").string();
  ASSERT_TRUE(make_private_dir(made));
  for (const auto& folder :
       {root / "home", root / "home/.local/state", std::filesystem::path(made)}) {
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_TRUE(make_private_dir(made));  // as it is

  ::chmod(made.c_str(), 0755);
  // An existing folder with mode 0755 is refused, although the same folder passed with 0700 just
  // before.
  auto open = make_private_dir(made);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.message(), "Unsafe state directory " + made);
  std::filesystem::create_directory_symlink(root / "home", root / "link");
  // The link's target has mode 0700, as checked above, so the refusal is due to the link itself.
  EXPECT_FALSE(make_private_dir((root / "link").string()));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qel
