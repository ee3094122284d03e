// Owner groups: classification, the project walk, the discovery overrides and the totals.
#include "resources/attribution.h"

#include <gtest/gtest.h>

#include "resources/tests/support/proc_fixture.h"

namespace qel::resources {
namespace {

using testing::TempDir;
using Opt = std::optional<std::string>;

TEST(Attribution, ClassifiesByFirstMatchingRule) {
  // Each row gives the inputs of classify and the group they must yield. The first has a bundle, a
  // project and a directory, and the bundle wins. The second takes the outermost bundle and strips
  // both ".app" endings from its name. The third lies under /Applications without being in a
  // bundle, so the project decides. Of the rest, "/home/u/a/b" is deep enough for a directory
  // group, while "/home/u/a" and the path under /srv fall through to the executable.
  struct Case {
    Opt application, project, cwd;
    const char* name;
    Classification expected;
  } cases[] = {
      {"/Applications/Foo.app/Contents/MacOS/Foo", "/home/u/p", "/home/u/p", "Foo",
       {"app:/Applications/Foo.app", "Foo", "Application",
        "Executable belongs to /Applications/Foo.app"}},
      {"/Applications/Outer.app.app/Contents/Inner.app/Contents/MacOS/x", {}, {}, "x",
       {"app:/Applications/Outer.app.app", "Outer", "Application",
        "Executable belongs to /Applications/Outer.app.app"}},
      {"/Applications/tool", "/home/u/p", {}, "tool",
       {"project:/home/u/p", "p", "Project", "Working directory is inside Git project /home/u/p"}},
      {{}, {}, "/home/u/a/b", "sh",
       {"directory:/home/u/a/b", "b", "Directory",
        "Shared working directory /home/u/a/b; project ownership unconfirmed"}},
      {{}, {}, "/Users/u/a/b", "sh",
       {"directory:/Users/u/a/b", "b", "Directory",
        "Shared working directory /Users/u/a/b; project ownership unconfirmed"}},
      {{}, {}, "/home/u/a", "sh",
       {"executable:sh", "sh", "Process", "Grouped by executable only; ownership unconfirmed"}},
      {"/Applications/tool", {}, "/srv/a/b/c", "tool",
       {"executable:/Applications/tool", "tool", "Process",
        "Grouped by executable only; ownership unconfirmed"}},
  };
  for (const auto& c : cases) {
    auto got = classify(c.application, c.project, c.cwd, c.name);
    EXPECT_EQ(got.group_id, c.expected.group_id);
    EXPECT_EQ(got.group_name, c.expected.group_name);
    EXPECT_EQ(got.kind, c.expected.kind);
    EXPECT_EQ(got.evidence, c.expected.evidence);
  }
}

TEST(Attribution, ProjectWalkFindsGitFoldersFilesAndLiveLinksWithinSixteenLevels) {
  TempDir dir;
  auto root = dir.path().string();
  std::filesystem::create_directories(dir.path() / "folder/.git");
  std::filesystem::create_directories(dir.path() / "folder/a/b");
  // A linked Git worktree has a ".git" file in place of a folder. Its target does not exist here,
  // so the file alone must be enough.
  testing::write_file(dir.path() / "worktree/.git", "gitdir: elsewhere\n");
  std::filesystem::create_directories(dir.path() / "dangling/sub");
  std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling/.git");
  std::filesystem::create_directories(dir.path() / "linked");
  // This link leads to a real folder, unlike the one above, and the project is the folder that
  // holds the link, not the one it points into.
  std::filesystem::create_symlink(dir.path() / "folder/.git", dir.path() / "linked/.git");

  EXPECT_EQ(project(root + "/folder/a/b", std::nullopt), root + "/folder");
  EXPECT_EQ(project(root + "/worktree", std::nullopt), root + "/worktree");
  EXPECT_EQ(project(root + "/linked", std::nullopt), root + "/linked");
  // The walk goes on past the dangling link, so this result also needs the temporary directory to
  // have no ".git" in its own ancestors.
  EXPECT_EQ(project(root + "/dangling/sub", std::nullopt), std::nullopt);

  // The home folder stops the walk before its own ".git" is seen.
  std::filesystem::create_directories(dir.path() / "home/.git");
  std::filesystem::create_directories(dir.path() / "home/work");
  EXPECT_EQ(project(root + "/home/work", root + "/home"), std::nullopt);
  // With another home folder the same walk does reach "home/.git", which shows that the stop alone
  // caused the empty result above.
  EXPECT_EQ(project(root + "/home/work", root + "/elsewhere"), root + "/home");

  // The working directory and 15 ancestors are looked at, no more.
  std::string deep = root + "/folder";
  // With 15 levels added, the start and its 15 ancestors make 16 folders, the last of them
  // "folder". One more level puts it out of reach.
  for (int level = 0; level < 15; ++level) deep += "/d";
  std::filesystem::create_directories(deep + "/e");
  EXPECT_EQ(project(deep, std::nullopt), root + "/folder") << "the 15th ancestor";
  EXPECT_EQ(project(deep + "/e", std::nullopt), std::nullopt) << "the 16th ancestor";
}

// Fills only the inputs of the attribution. Process has no field for start ticks, so the tests
// pass them to attribute separately.
Process process(std::uint32_t pid, Opt executable, Opt cwd, const char* name) {
  Process p;
  p.pid = pid;
  p.executable = executable;
  p.cwd = cwd;
  p.name = name;
  return p;
}

TEST(Attribution, DiscoveryCountsOnlyForTheProcessItSaw) {
  Discovered discovered;
  // Two jobs name pid 10; the first in the list must win.
  discovered.services = {{"a.service", 10, 0}, {"b.service", 20, 0}, {"c.service", 10, 0}};
  discovered.ports = {{10, {"*:80", "127.0.0.1:8080"}}, {20, {"[::1]:9"}}};
  // Pid 10 was seen with start tick 500 and pid 20 with 600. A process counts as the one
  // discovered only if pid and start tick both match.
  discovered.start_ticks = {{10, 500}, {20, 600}};

  auto service = process(10, "/usr/bin/daemon", "/", "daemon");
  attribute(service, 500, std::nullopt, discovered);
  EXPECT_EQ(service.group_id, "service:a.service");
  EXPECT_EQ(service.group_name, "a.service");
  EXPECT_EQ(service.kind, "Service");
  EXPECT_EQ(service.evidence, "PID matches a job in this login session's systemd user manager");
  EXPECT_EQ(service.service, "a.service");
  EXPECT_EQ(service.ports, (std::vector<std::string>{"*:80", "127.0.0.1:8080"}));

  auto reused = process(10, "/usr/bin/other", "/", "other");
  // Same pid but start tick 501, so this is a later process: it gets neither the label nor the
  // ports of pid 10.
  attribute(reused, 501, std::nullopt, discovered);
  EXPECT_EQ(reused.group_id, "executable:/usr/bin/other");
  EXPECT_EQ(reused.group_name, "other");
  EXPECT_FALSE(reused.service);
  EXPECT_TRUE(reused.ports.empty());

  auto in_project = process(20, "/usr/bin/node", "/home/u/p", "node");
  attribute(in_project, 600, std::string("/home/u/p"), discovered);
  // The project decides the group even though a job matches this pid.
  EXPECT_EQ(in_project.kind, "Project");
  EXPECT_EQ(in_project.service, "b.service") << "the label is kept whatever the kind";
  EXPECT_EQ(in_project.ports, (std::vector<std::string>{"[::1]:9"}));

  auto nameless = process(30, std::nullopt, std::nullopt, "kworker/0:1");
  attribute(nameless, 1, std::nullopt, discovered);
  // Without an executable path the process name takes its place in the id.
  EXPECT_EQ(nameless.group_id, "executable:kworker/0:1");
}

TEST(Attribution, AggregatesGroupsInFootprintOrder) {
  std::vector<Process> processes(4);
  // Each process gets the same CPU and resident figures, so the sums show how many were added: two
  // members give 3.0 and 200.
  auto set = [&](int i, const char* id, const char* name, std::optional<std::uint64_t> footprint,
                 std::vector<std::string> ports) {
    processes[i].group_id = id;
    processes[i].group_name = name;
    processes[i].kind = "Process";
    processes[i].footprint = footprint;
    processes[i].cpu = 1.5;
    processes[i].resident = 100;
    processes[i].ports = std::move(ports);
  };
  set(0, "executable:/bin/x", "first", 50, {"*:2", "*:1"});
  set(1, "b", "b", std::nullopt, {});
  set(2, "executable:/bin/x", "second", std::nullopt, {"*:1"});
  set(3, "a", "a", std::nullopt, {});
  auto groups = aggregate(processes);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].id, "executable:/bin/x");
  // Processes 0 and 2 share an id under different names; the name met first stays.
  EXPECT_EQ(groups[0].name, "first");
  EXPECT_EQ(groups[0].count, 2u);
  EXPECT_DOUBLE_EQ(groups[0].cpu, 3.0);
  EXPECT_EQ(groups[0].footprint, 50u);
  // Only one of the two members has a footprint, so the 50 above covers one process, and this
  // count tells a reader so.
  EXPECT_EQ(groups[0].measured, 1u);
  EXPECT_EQ(groups[0].resident, 200u);
  // "*:1" comes from both members and is listed once, and the ports are sorted although the input
  // was not.
  EXPECT_EQ(groups[0].ports, (std::vector<std::string>{"*:1", "*:2"}));
  // Both remaining groups total 0, so the id decides: "a" comes before "b" although "b" came first
  // in the input.
  EXPECT_EQ(groups[1].id, "a") << "ties by id";
  EXPECT_EQ(groups[1].footprint, 0u);
  EXPECT_EQ(groups[1].measured, 0u);
  EXPECT_TRUE(groups[1].ports.empty());
  EXPECT_EQ(groups[2].id, "b");
}

}  // namespace
}  // namespace qel::resources
