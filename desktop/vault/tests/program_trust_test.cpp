// What a vault run would start and who besides the owner could change it: a "#!" line read as
// the kernel reads it, a path walked as the kernel walks it with each folder, link and file
// judged on the way, and a script's interpreters followed as deep as the kernel follows them.
#include "desktop/vault/program_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "desktop/storage/private_file.h"
#include "desktop/tests/support/service_process.h"
#include "desktop/vault/program_header.h"

namespace qel::desktop::vault {
namespace {

using desktop::testing::PrivateDir;
using desktop::testing::write_file;
using std::filesystem::path;

Result<ProgramHeader> header_of(const path& file) {
  OwnedDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return read_program_header(fd.get());
}

// Each case gives a whole file and the interpreter expected from it; a case without one expects
// the read to fail, not to succeed with an empty header.
TEST(ProgramHeader, AHashBangLineGivesTheInterpreterTheKernelStarts) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> interpreter;  // none: the kernel starts nothing
  };
  // 301 characters, longer than the 256 bytes looked at. After "#!/bin/sh " the cut falls inside
  // the argument and the name is still whole; straight after "#!" it falls inside the name, whose
  // end is then unknown.
  const std::string long_name = "/" + std::string(300, 'x');
  const Case cases[] = {
      {"plain", "#!/bin/sh\necho\n", "/bin/sh"},
      {"spaces and an argument", "#!  /bin/sh -e\n", "/bin/sh"},
      {"a tab before the argument", "#!/usr/bin/env\tnode\n", "/usr/bin/env"},
      {"trailing spaces", "#!/bin/sh   \n", "/bin/sh"},
      {"a file that ends on the line", "#!/bin/sh", "/bin/sh"},
      {"an argument cut by the 256 bytes", "#!/bin/sh " + long_name, "/bin/sh"},
      {"a name cut by the 256 bytes", "#!" + long_name, std::nullopt},
      {"no name", "#!   \necho\n", std::nullopt},
  };
  PrivateDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.path() / "script", c.content);
    auto header = header_of(dir.path() / "script");
    if (!c.interpreter) {
      EXPECT_FALSE(header);
      continue;
    }
    ASSERT_TRUE(header) << header.message();
    EXPECT_TRUE(header->script);
    EXPECT_EQ(header->interpreter, c.interpreter);
  }
}

// Relies on the system's own true being a dynamically linked binary that needs glibc.
TEST(ProgramHeader, ABinaryGivesItsLoaderAndLibrariesAndOtherFilesNothing) {
  auto binary = header_of("/usr/bin/true");
  ASSERT_TRUE(binary) << binary.message();
  EXPECT_FALSE(binary->script);
  ASSERT_TRUE(binary->interpreter);
  // The prefix covers loaders under /lib as well as /lib64.
  EXPECT_TRUE(binary->interpreter->starts_with("/lib")) << *binary->interpreter;
  EXPECT_NE(std::ranges::find(binary->needed, "libc.so.6"), binary->needed.end());

  // Plain text is no error: the header comes back with nothing in it.
  PrivateDir dir;
  write_file(dir.path() / "text", "echo no line of its own\n");
  auto text = header_of(dir.path() / "text");
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->interpreter);
  EXPECT_TRUE(text->needed.empty());
}

TEST(ProgramTrust, APathIsWalkedAsTheKernelWalksItAndEachStepJudged) {
  PrivateDir dir;
  const path d = dir.path();
  const uid_t owner = ::geteuid();
  const gid_t group = ::getegid();
  // The mode is set by a separate chmod because the umask would take write bits away from a folder
  // as it is created.
  auto make_folder = [](const path& folder, mode_t mode) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), mode);
  };
  make_folder(d / "a", 0755);
  make_folder(d / "group", 0775);
  make_folder(d / "all", 0777);
  make_folder(d / "sticky", 01777);
  for (const char* folder : {"a", "group", "all", "sticky"}) {
    write_file(d / folder / "prog", "#!/bin/sh\n", 0755);
  }
  // Its folder is trusted, so only the file's own mode can end the walk here.
  write_file(d / "a" / "shared", "#!/bin/sh\n", 0775);
  // The target is relative, so the walk has to continue from the folder that holds the link.
  std::filesystem::create_symlink("a", d / "link");
  const std::string by_group = " is writable by its group (gid " + std::to_string(group) + ")";
  struct Case {
    const char* name;
    path walked;
    std::string canonical;
    std::string untrusted;
  };
  // Where a walk ends early, the canonical path is the entry that ended it: for group/prog that is
  // the folder group, and prog is not looked at. The last entry is called by the role passed in,
  // here "program", the ones before it "folder".
  const Case cases[] = {
      {"dot and dot-dot", d / "a" / ".." / "a" / "." / "prog", (d / "a" / "prog").string(), ""},
      {"a relative link", d / "link" / "prog", (d / "a" / "prog").string(), ""},
      {"a sticky folder's own entry", d / "sticky" / "prog", (d / "sticky" / "prog").string(), ""},
      {"a folder of its group", d / "group" / "prog", (d / "group").string(),
       "folder " + (d / "group").string() + by_group},
      {"a folder of every account", d / "all" / "prog", (d / "all").string(),
       "folder " + (d / "all").string() + " is writable by every account"},
      {"a file of its group", d / "a" / "shared", (d / "a" / "shared").string(),
       "program " + (d / "a" / "shared").string() + by_group},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto walk = walk_trusted(c.walked.string(), "program", owner);
    ASSERT_TRUE(walk) << walk.message();
    EXPECT_EQ(walk->canonical, c.canonical);
    EXPECT_EQ(walk->untrusted, c.untrusted);
  }
  // A missing name fails the call itself, unlike an untrusted entry, which is a successful walk
  // that carries a reason.
  auto missing = walk_trusted((d / "a" / "missing").string(), "program", owner);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "No such file or directory");

  // Only root can give an entry away. The skip leaves the test here, after the checks above have
  // run.
  if (owner != 0) GTEST_SKIP() << "entries of another account need root";
  // The link points at a trusted program and lies in a sticky folder, which passes by itself, so
  // only the link's owner can be the reason. lchown changes the link and not its target.
  std::filesystem::create_symlink(d / "a" / "prog", d / "sticky" / "theirs");
  ASSERT_EQ(::lchown((d / "sticky" / "theirs").c_str(), 65534, 65534), 0);
  auto theirs = walk_trusted((d / "sticky" / "theirs").string(), "program", owner);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->untrusted, "link " + (d / "sticky" / "theirs").string() +
                                   " belongs to another account (uid 65534)");
}

// A script whose interpreters are scripts too: the check follows them as deep as the kernel
// does, and refuses where the kernel refuses to start them at all.
TEST(ProgramTrust, InterpretersAreFollowedAsDeepAsTheKernelFollowsThem) {
  PrivateDir dir;
  // One depth on each side of the limit of five. With 5 scripts the last is read at count 4 and
  // its sh is still accepted; with 6 the last is read at count 5 and its interpreter is refused.
  for (int depth : {5, 6}) {
    SCOPED_TRACE(std::to_string(depth) + " scripts");
    // script 0 runs as the program; script k's interpreter is script k + 1, the last one's sh.
    std::string interpreter = "/bin/sh";
    path script;
    // Built from the last script back to the first, since each one has to name the path of the
    // next. For depth 5, s5_4 names /bin/sh, s5_3 names s5_4, and the loop ends with script at
    // s5_0, the one to start.
    for (int k = depth - 1; k >= 0; --k) {
      script = dir.path() / ("s" + std::to_string(depth) + "_" + std::to_string(k));
      write_file(script, "#!" + interpreter + "\nexit 0\n", 0755);
      interpreter = script.string();
    }
    // The expected answer comes from starting the chain on the running kernel, so the check is
    // compared with what that kernel does and not with a fixed number.
    const bool kernel_runs = std::system(script.c_str()) == 0;
    OwnedDescriptor fd(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string untrusted = untrusted_started_files(fd.get(), script.string(), ::geteuid());
    // An empty reason also needs the test's folder and /bin/sh to pass the walk, as each
    // interpreter's whole path is judged. The reason is printed when the two disagree.
    EXPECT_EQ(untrusted.empty(), kernel_runs) << untrusted;
  }
  // The name is refused for its missing leading slash before anything is opened, so no file called
  // sh has to exist.
  write_file(dir.path() / "relative", "#!sh\n", 0755);
  OwnedDescriptor fd(::open((dir.path() / "relative").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(untrusted_started_files(fd.get(), (dir.path() / "relative").string(), ::geteuid()),
            "interpreter \"sh\" of " + (dir.path() / "relative").string() +
                " is relative to the working folder");
}

}  // namespace
}  // namespace qel::desktop::vault
