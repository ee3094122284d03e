// The /proc reader on fixture trees and on the real /proc.
#include "resources/proc_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "resources/tests/support/proc_fixture.h"

namespace qel::resources {
namespace {

using namespace std::chrono_literals;
using testing::FixtureProcess;
using testing::ProcFixture;
using testing::TempDir;

// The result points into the reader's own list, so the tests look a process up again after each
// refresh instead of keeping the pointer. Null means the pid is not listed.
const ProcessFigures* find(const ProcReader& reader, std::uint32_t pid) {
  for (const auto& p : reader.processes()) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

TEST(ProcReader, ReadsMachineFiguresAndCpuDeltas) {
  TempDir dir;
  ProcFixture proc(dir.path());
  proc.machine(100, 900);
  ProcReader reader(dir.path());
  // The tests pass the clock in, so the time between two refreshes is exact and does not depend on
  // how fast the test runs.
  auto t0 = std::chrono::steady_clock::now();
  reader.refresh(t0);
  EXPECT_EQ(reader.boot_time(), 1700000000u);
  // The kernel's memory table counts in KiB, while the reader gives bytes.
  EXPECT_EQ(reader.machine().memory_total, 1000u * 1024);
  EXPECT_EQ(reader.machine().memory_used, 600u * 1024);
  EXPECT_EQ(reader.machine().swap_used, 100u * 1024);
  EXPECT_EQ(reader.machine().uptime, 12345u);
  EXPECT_GE(reader.machine().cores, 1u);

  proc.machine(130, 970, 1800000000);  // 30 busy of 100: and a stepped clock moves btime
  reader.refresh(t0 + 1s);
  // Between the refreshes busy time grew from 100 to 130 and idle time from 900 to 970, so 30 of
  // 100 ticks were busy.
  EXPECT_DOUBLE_EQ(reader.machine().cpu, 30.0);
  EXPECT_EQ(reader.boot_time(), 1700000000u) << "the boot time is read once";
}

TEST(ProcReader, ReadsEachProcessAndPassesOverWhatIsNotOne) {
  TempDir dir;
  ProcFixture proc(dir.path() / "proc");
  // The `stat` file holds the name in brackets, unescaped. A reader that stopped at the first
  // bracket or at the line's end would take all later fields from the wrong place.
  std::string odd_name = "a) b\nc\xff";
  proc.add({.pid = 42, .name = odd_name, .ppid = 7, .utime = 10, .stime = 5,
            .start_ticks = 250, .vsize = 4096000, .rss_pages = 3, .exe = "/usr/bin/odd\xfe",
            .cwd = "/tmp/x"});
  proc.add({.pid = 2, .name = "kthreadd", .ppid = 0, .status = "", .io = ""});
  testing::write_file(dir.path() / "proc" / "77" / "stat", "77 garbage");  // unreadable form
  ProcReader reader(dir.path() / "proc");
  reader.refresh();

  // The folder 77 has a `stat` that cannot be parsed; it is left out and does not end the refresh.
  ASSERT_EQ(reader.processes().size(), 2u);
  // Pid 42 was added first, so this order comes from the reader.
  EXPECT_EQ(reader.processes()[0].pid, 2u) << "pid order";
  const auto* odd = find(reader, 42);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->name, odd_name);
  EXPECT_EQ(odd->ppid, 7u);
  EXPECT_EQ(odd->start_ticks, 250u);
  // Start times count ticks since boot. With 100 ticks a second, 250 ticks are 2 whole seconds,
  // which gives 1700000002.
  EXPECT_EQ(odd->started, 1700000000u + 250 / ::sysconf(_SC_CLK_TCK));
  EXPECT_EQ(odd->virtual_memory, 4096000u);
  EXPECT_EQ(odd->resident, 3u * ::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(odd->footprint, 120u * 1024);
  EXPECT_EQ(odd->read_bytes, 5u);
  EXPECT_EQ(odd->written_bytes, 6u);
  EXPECT_EQ(odd->executable, "/usr/bin/odd\xfe");
  EXPECT_EQ(odd->cwd, "/tmp/x");
  EXPECT_EQ(odd->cpu, 0) << "no figure before a second refresh";

  const auto* kernel = find(reader, 2);
  ASSERT_TRUE(kernel);
  // A parent pid of 0 names no process, so it is reported as absent.
  EXPECT_FALSE(kernel->ppid);
  EXPECT_FALSE(kernel->footprint);
  EXPECT_FALSE(kernel->executable);
  EXPECT_FALSE(kernel->cwd);
  EXPECT_EQ(kernel->read_bytes, 0u) << "no io file";
}

TEST(ProcReader, ProcessCpuFollowsTheSameProcessAndExecutableIsReadOnce) {
  TempDir dir;
  ProcFixture proc(dir.path());
  FixtureProcess worker{.pid = 9, .name = "w", .utime = 100, .start_ticks = 50,
                        .exe = "/bin/first"};
  proc.add(worker);
  ProcReader reader(dir.path());
  auto t0 = std::chrono::steady_clock::now();
  reader.refresh(t0);

  // The CPU time grows by one second while the passed-in clock moves by two, which gives 50
  // percent.
  worker.utime += ::sysconf(_SC_CLK_TCK);  // one second of CPU in two seconds
  worker.exe = "/bin/second";
  proc.add(worker);
  reader.refresh(t0 + 2s);
  EXPECT_DOUBLE_EQ(find(reader, 9)->cpu, 50.0);
  // The pid and the start ticks are unchanged, so this is the same process and the path from the
  // first refresh is kept.
  EXPECT_EQ(find(reader, 9)->executable, "/bin/first");

  worker.start_ticks = 70;  // the pid was reused
  proc.add(worker);
  reader.refresh(t0 + 3s);
  // Other start ticks under the same pid mean a new process: its CPU figure starts again at 0,
  // without a delta against the old one, and its executable is read afresh.
  EXPECT_EQ(find(reader, 9)->cpu, 0);
  EXPECT_EQ(find(reader, 9)->executable, "/bin/second");

  proc.remove(9);
  reader.refresh(t0 + 4s);
  EXPECT_TRUE(reader.processes().empty());
}

TEST(ProcReader, ReadsThisProcessFromTheRealProc) {
  ProcReader reader;
  reader.refresh();
  EXPECT_GT(reader.boot_time(), 1000000000u);
  EXPECT_GT(reader.machine().memory_total, 0u);
  const auto* self = find(reader, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, static_cast<std::uint32_t>(::getppid()));
  char exe[4096];
  auto length = ::readlink("/proc/self/exe", exe, sizeof exe);
  // `readlink` adds no terminating zero, so the string is built from the returned length.
  EXPECT_EQ(self->executable, std::string(exe, length));
  EXPECT_TRUE(self->footprint);
  EXPECT_GT(*self->footprint, 0u);
  EXPECT_GT(self->resident, 0u);
  EXPECT_EQ(self->cwd, std::filesystem::current_path().string());
  auto now = static_cast<std::uint64_t>(::time(nullptr));
  EXPECT_LE(self->started, now);
  // The start time must be recent: this holds as long as the test program has run for less than
  // about two minutes.
  EXPECT_GE(self->started + 120, now);
}

}  // namespace
}  // namespace qel::resources
