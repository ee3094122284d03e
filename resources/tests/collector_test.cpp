// One sampling cycle over a fixture /proc and a fake systemctl, with clocks the test moves.
#include "resources/collector.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "resources/tests/support/proc_fixture.h"

namespace qel::resources {
namespace {

using namespace std::chrono_literals;
using testing::FixtureProcess;
using testing::ProcFixture;
using testing::TempDir;

// Holds the surroundings of a Collector. The clock callbacks capture this, so a Rig must stay
// where it was built and outlive the collector that uses it.
struct Rig {
  Rig() {
    auto systemctl = dir.path() / "systemctl";
    // Each run adds a line to the runs file and then prints the jobs file, so counting lines
    // counts the discoveries.
    testing::write_file(systemctl,
                        "#!/bin/sh\necho run >> " + runs.string() + "\ncat " + jobs.string() + "\n",
                        0700);
    testing::write_file(jobs, "Id=web.service\nMainPID=40\nExecMainStatus=0\n");
    setup.proc = proc.root();
    setup.sources = {.systemctl = systemctl.string(), .proc = proc.root()};
    setup.home = "/home/someone";
    setup.collector_pid = 99;
    setup.unix_now = [this] { return unix_time; };
    setup.monotonic_now = [this] { return monotonic; };
  }
  std::optional<History> open_history() {
    auto opened = History::open(dir.path() / "history.sqlite");
    EXPECT_TRUE(opened) << opened.message();
    return std::move(*opened);
  }
  // Moves both clocks together, so intervals and the times in the snapshots agree.
  void advance(std::chrono::seconds by) {
    monotonic += by;
    unix_time += by.count();
  }
  int discovery_runs() {
    auto text = testing::read_file(runs);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // Comes first because the members below build their paths from it, and members are initialised
  // in the order of declaration.
  TempDir dir;
  ProcFixture proc{dir.path() / "proc"};
  std::filesystem::path runs = dir.path() / "runs", jobs = dir.path() / "jobs";
  CollectorSetup setup;
  std::uint64_t unix_time = 1800000000;
  std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::now();
};

// The result points into the snapshot, which must stay alive while it is used; null if the pid is
// absent.
const Process* find(const Snapshot& s, std::uint32_t pid) {
  for (const auto& p : s.processes) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

TEST(Collector, AssemblesASnapshotOfTheFixture) {
  Rig rig;
  // The empty status text has no RssAnon or VmSwap line, which leaves the footprint unset.
  rig.proc.add({.pid = 2, .name = "kthreadd", .ppid = 0, .status = "", .io = ""});
  rig.proc.add({.pid = 40, .name = "web", .start_ticks = 9, .exe = "/usr/bin/web", .cwd = "/"});
  // The name holds ") ", a newline and a byte that UTF-8 never uses, to try both the parsing of
  // "stat" and the cleaning of text.
  rig.proc.add({.pid = 41, .name = "x) y\nz\xfe", .start_ticks = 9,
                .status = "RssAnon: 900 kB\nVmSwap: 0 kB\n", .exe = "/opt/a\xff/x) y\nz",
                .cwd = "/home/u/a/b\xff"});
  Collector collector(rig.setup, rig.open_history(), std::nullopt);
  collector.prime();
  auto s = collector.cycle();
  auto line = to_json(s);

  EXPECT_EQ(s.state, "degraded") << "no fixture tcp table";
  // A missing table does not stop the cycle: it is reported with its path and the system's error
  // text, and the rest of the snapshot is still filled.
  EXPECT_EQ(s.issues,
            std::vector<std::string>{(rig.proc.root() / "net/tcp").string() +
                                     ": No such file or directory"});
  EXPECT_EQ(s.host, "This computer");
  EXPECT_EQ(s.collector_pid, 99u);
  EXPECT_EQ(s.at, 1800000000u);
  EXPECT_EQ(s.attribution_at, 1800000000u);
  EXPECT_EQ(s.memory_used, 600u * 1024);
  ASSERT_EQ(s.processes.size(), 3u);
  EXPECT_EQ(s.processes[0].pid, 41u) << "largest footprint first";
  EXPECT_EQ(s.processes[2].pid, 2u) << "a kernel thread has no footprint and comes last";
  EXPECT_FALSE(s.processes[2].footprint);
  // Boot time, pid and start ticks, joined by colons.
  EXPECT_EQ(s.processes[0].id, "1700000000:41:9");

  const auto* odd = find(s, 41);
  // The bad byte becomes U+FFFD, three bytes in UTF-8, while the bracket and the newline stay as
  // they were.
  EXPECT_EQ(odd->name, "x) y\nz\xEF\xBF\xBD");
  EXPECT_EQ(odd->executable, "/opt/a\xEF\xBF\xBD/x) y\nz");
  EXPECT_EQ(odd->kind, "Directory");
  // The replacement reaches the group id too, since it is built from the working directory.
  EXPECT_EQ(odd->group_id, "directory:/home/u/a/b\xEF\xBF\xBD");
  auto parsed = nlohmann::json::parse(line);  // throws on invalid UTF-8
  EXPECT_EQ(parsed["processes"][0]["name"], "x) y\nz\xEF\xBF\xBD");

  const auto* web = find(s, 40);
  EXPECT_EQ(web->kind, "Service");
  EXPECT_EQ(web->service, "web.service");
  EXPECT_EQ(s.services, (std::vector<Service>{{"web.service", 40, 0}}));
  EXPECT_EQ(s.history.size(), 1u);
  // One group for each process: kthreadd by its name, web by its service and the odd one by its
  // directory.
  EXPECT_EQ(s.groups.size(), 3u);
}

TEST(Collector, DiscoversEveryThirtySecondsAndTrustsOnlyWhatItSaw) {
  Rig rig;
  // A table with only a header is readable and empty, so no issue arises and the state can be
  // "alive".
  testing::write_file(rig.proc.root() / "net/tcp", "header\n");
  Collector collector(rig.setup, std::nullopt, std::nullopt);
  collector.prime();
  // The fake systemctl already names pid 40, but no such process exists yet, so this discovery has
  // no start ticks to tie the job to.
  auto first = collector.cycle();
  EXPECT_EQ(first.state, "alive");
  EXPECT_EQ(rig.discovery_runs(), 1);

  // The job's process starts after the discovery: grouped by its executable until the next.
  rig.proc.add({.pid = 40, .name = "web", .start_ticks = 9, .exe = "/usr/bin/web"});
  rig.advance(29s);
  auto second = collector.cycle();
  EXPECT_EQ(rig.discovery_runs(), 1);
  EXPECT_EQ(find(second, 40)->group_id, "executable:/usr/bin/web");
  // The time is still that of the first discovery, which tells a reader how old the grouping is.
  EXPECT_EQ(second.attribution_at, 1800000000u);

  // This brings the total to 30 s, the point at which the second discovery is due.
  rig.advance(1s);
  auto third = collector.cycle();
  EXPECT_EQ(rig.discovery_runs(), 2);
  EXPECT_EQ(find(third, 40)->group_id, "service:web.service");
  EXPECT_EQ(third.attribution_at, 1800000030u);

  // The pid is reused: the job no longer counts for it.
  rig.proc.add({.pid = 40, .name = "other", .start_ticks = 10, .exe = "/usr/bin/other"});
  rig.advance(1s);
  // Only 1 s has passed since the last discovery, which saw start tick 9. The process now has 10,
  // so the job is dropped without a new run. The temporary snapshot lives until the comparison
  // ends, so the pointer stays valid.
  EXPECT_EQ(find(collector.cycle(), 40)->group_id, "executable:/usr/bin/other");
}

TEST(Collector, RecordsOncePerMinuteAndReportsHistoryFailures) {
  Rig rig;
  testing::write_file(rig.proc.root() / "net/tcp", "");
  auto path = rig.dir.path() / "history.sqlite";
  Collector collector(rig.setup, rig.open_history(), std::nullopt);
  collector.prime();
  EXPECT_EQ(collector.cycle().history.size(), 1u);
  rig.advance(59s);
  // At 59 s the next record is not yet due, so the history still has one point.
  EXPECT_EQ(collector.cycle().history.size(), 1u);

  // A writer holding the lock past the busy time-out fails this minute's record.
  sqlite3* other = nullptr;
  sqlite3_open(path.c_str(), &other);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and block
  // nothing here.
  sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  // Completes the minute, so this cycle tries to write and meets the lock.
  rig.advance(1s);
  auto failed = collector.cycle();
  EXPECT_EQ(failed.state, "degraded");
  EXPECT_EQ(failed.issues, std::vector<std::string>{"History write failed: database is locked"});
  // The failed write adds no point, but the earlier one is still shown.
  EXPECT_EQ(failed.history.size(), 1u);
  rig.advance(2s);
  auto again = collector.cycle();
  EXPECT_EQ(again.issues, (std::vector<std::string>{"History write failed: database is locked",
                                                    "History write failed: database is locked"}))
      << "the standing issue, then this cycle's failure";
  // Ends the transaction and so frees the lock for the collector's next try.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  rig.advance(2s);
  auto recorded = collector.cycle();
  EXPECT_EQ(recorded.history.size(), 2u) << "tried again at once, not a minute later";
  rig.advance(2s);
  // The standing issue is gone one cycle after the successful write. The issues of the cycle that
  // wrote are left unchecked.
  auto cleared = collector.cycle();
  EXPECT_EQ(cleared.state, "alive");
  EXPECT_TRUE(cleared.issues.empty());
}

TEST(Collector, ReportsAHistoryThatNeverOpened) {
  Rig rig;
  testing::write_file(rig.proc.root() / "net/tcp", "");
  // The opening error comes in as text beside an absent history. With neither, as in the discovery
  // test, the state is "alive", so it is the text that makes it "degraded".
  Collector collector(rig.setup, std::nullopt, "History unavailable: file is not a database");
  collector.prime();
  auto s = collector.cycle();
  EXPECT_EQ(s.state, "degraded");
  EXPECT_EQ(s.issues, std::vector<std::string>{"History unavailable: file is not a database"});
  // With no database the history stays empty, even though a cycle has run.
  EXPECT_TRUE(s.history.empty());
}

}  // namespace
}  // namespace qel::resources
