// The real program: its command line, its stream, its history files and its ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "resources/history.h"
#include "resources/options.h"
#include "resources/tests/support/monitor_process.h"
#include "resources/tests/support/proc_fixture.h"

namespace qel::resources {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::MonitorProcess;
using testing::TempDir;
using Env = std::map<std::string, std::string>;

// `ordered_json` keeps keys in the order of the text. The plain `json` type would sort them, and
// the comparisons below could no longer check the order.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// These lists are compared whole, so a field that is added, dropped or moved in the output has to
// be changed here as well.
const std::vector<std::string> kSnapshotKeys = {
    "schema", "at", "state", "issues", "host", "cores", "cpu", "memory_total", "memory_used",
    "swap_used", "uptime", "collector_pid", "duration_ms", "attribution_at", "processes",
    "groups", "services", "history"};
const std::vector<std::string> kProcessKeys = {
    "id", "pid", "ppid", "started", "name", "executable", "cwd", "cpu", "resident",
    "virtual_memory", "footprint", "group_id", "group_name", "kind", "evidence", "service",
    "ports", "read_bytes", "written_bytes"};
const std::vector<std::string> kGroupKeys = {"id", "name", "kind", "count", "cpu",
                                             "footprint", "measured", "resident", "ports"};
const std::vector<std::string> kServiceKeys = {"label", "pid", "last_exit"};
const std::vector<std::string> kPointKeys = {"at", "cpu", "memory", "swap"};

// Checks the line's form and returns it parsed.
ordered_json snapshot_of(const std::string& line) {
  auto parsed = ordered_json::parse(line);  // throws on invalid UTF-8 or JSON
  EXPECT_EQ(keys(parsed), kSnapshotKeys);
  for (const auto& p : parsed["processes"]) EXPECT_EQ(keys(p), kProcessKeys);
  for (const auto& g : parsed["groups"]) EXPECT_EQ(keys(g), kGroupKeys);
  for (const auto& s : parsed["services"]) EXPECT_EQ(keys(s), kServiceKeys);
  for (const auto& h : parsed["history"]) EXPECT_EQ(keys(h), kPointKeys);
  // Measured processes first, by footprint; the unmeasured (kernel threads) last.
  bool unmeasured_seen = false;
  // Only the border between measured and unmeasured is checked here, not the order of the
  // footprints among the measured.
  for (const auto& p : parsed["processes"]) {
    if (p["footprint"].is_null()) unmeasured_seen = true;
    else EXPECT_FALSE(unmeasured_seen) << "a measured process after an unmeasured one";
  }
  return parsed;
}

// The folder is only named and not created, so a test can tell from its absence that the program
// left the history alone.
Env data_dir(const TempDir& dir) { return {{"QEL_RESOURCE_DATA_DIR", (dir.path() / "data").string()}}; }

// Cycles start `interval` apart, counted from the start of one to the start of the next (a
// line arrives `duration_ms` after its cycle started); a cycle that itself took longer than
// the interval is followed at once, which a loaded machine can cause.
void expect_cycles_apart(const std::vector<testing::MonitorLine>& lines,
                         const std::vector<ordered_json>& snapshots, double interval,
                         const char* what) {
  // The arrival time minus the cycle's own duration gives its start. Comparing arrivals directly
  // would mix the change in duration into the gap.
  auto start = [&](std::size_t i) {
    return lines[i].at - std::chrono::milliseconds(snapshots[i]["duration_ms"].get<std::int64_t>());
  };
  for (std::size_t i = 1; i < lines.size(); ++i) {
    double previous = snapshots[i - 1]["duration_ms"].get<double>() / 1000;
    // After a cycle as long as the interval there is no pause to measure, so that pair is skipped.
    if (previous >= interval) continue;
    double gap = std::chrono::duration<double>(start(i) - start(i - 1)).count();
    // With an interval of 2 s, gaps from 1.7 s to 3.0 s pass; the wider side allows for a late
    // wake-up under load.
    EXPECT_GE(gap, interval - 0.3) << what;
    EXPECT_LE(gap, interval + 1.0) << what;
  }
}

TEST(Program, HelpAnywhereAnswersAloneAndTouchesNoDatabase) {
  TempDir dir;
  // Help comes last here, behind a valid option and a stray word, and must still win over both.
  MonitorProcess monitor({"--samples", "3", "x", "--help"}, data_dir(dir));
  EXPECT_EQ(monitor.rest(), std::string(kUsage));
  // The fixed length catches a change of the usage text itself, which the comparison above cannot
  // see because both sides would change together.
  EXPECT_EQ(kUsage.size(), 201u);
  EXPECT_EQ(monitor.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
}

// All in parallel: the limits and the intervals of the command line.
TEST(Program, CountsSamplesAndKeepsItsInterval) {
  TempDir dir;
  auto env = data_dir(dir);
  MonitorProcess three({"--samples", "3", "--interval", "1"}, env);
  MonitorProcess negative({"--samples", "-1", "--interval", "2"}, env);
  MonitorProcess letters({"--samples", "abc", "--interval", "2"}, env);
  // The form with an equals sign is not read as a limit, so this monitor is expected to run on
  // like the two with unusable numbers.
  MonitorProcess equals({"--samples=1", "--interval", "2"}, env);
  MonitorProcess unreadable({"--interval", "x"}, env);
  MonitorProcess long_interval({"--interval", "600"}, env);

  // Each stream is read by its own thread, so every line is stamped when it arrives.
  auto take = [](MonitorProcess& monitor, std::size_t count) {
    std::vector<testing::MonitorLine> lines;
    while (lines.size() < count) {
      auto line = monitor.next_line();
      if (!line) break;
      lines.push_back(*line);
    }
    return lines;
  };
  // Each vector is filled by one thread and read only after that thread is joined, so no lock is
  // needed.
  std::vector<testing::MonitorLine> lines, unreadable_lines, long_lines;
  // Four lines are asked for, though three are expected: the extra request shows that the stream
  // ends after the third.
  std::thread reader_three([&] { lines = take(three, 4); });
  std::thread reader_unreadable([&] { unreadable_lines = take(unreadable, 2); });
  std::thread reader_long([&] { long_lines = take(long_interval, 1); });
  reader_three.join();
  reader_unreadable.join();
  reader_long.join();

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(three.wait_exit(), 0);
  std::vector<ordered_json> snapshots;
  for (std::size_t i = 0; i < 3; ++i) {
    snapshots.push_back(snapshot_of(lines[i].text));
    // The pid in the snapshot must be that of the started process itself, so no helper process in
    // between did the collecting.
    EXPECT_EQ(snapshots[i]["collector_pid"], three.pid());
    EXPECT_FALSE(snapshots[i]["attribution_at"].is_null());
  }
  EXPECT_GE(std::chrono::duration<double>(lines[0].at - three.started()).count(), 1.0)
      << "the settling pause";
  expect_cycles_apart(lines, snapshots, 2.0, "an interval of 1 is 2 s");
  ASSERT_EQ(unreadable_lines.size(), 2u);
  expect_cycles_apart(unreadable_lines,
                      {snapshot_of(unreadable_lines[0].text), snapshot_of(unreadable_lines[1].text)},
                      5.0, "an interval of x is 5 s");
  ASSERT_EQ(long_lines.size(), 1u);
  // This does not wait. By now the monitor with the 5 s interval has given its second line, so an
  // interval of 600 that fell back to 5 s would normally have a second line ready here too.
  EXPECT_FALSE(long_interval.next_line(0ms)) << "600 is clamped to 60 s, not 5";

  // A limit of one sample would end the stream after the first line, so the second line of each is
  // the real check.
  for (auto* unlimited : {&negative, &letters, &equals}) {
    EXPECT_TRUE(unlimited->next_line());
    EXPECT_TRUE(unlimited->next_line());
    EXPECT_EQ(unlimited->wait_exit(0ms), -1) << "no limit: still running";
  }
}

TEST(Program, KeepsAPrivateHistoryAndAnswersGroupQueries) {
  TempDir dir;
  // Neither `a` nor `b` exists, so the program has to create both, and the modes of both are
  // checked below.
  Env env{{"QEL_RESOURCE_DATA_DIR", (dir.path() / "a/b").string()}};
  // While it runs: SQLite removes its companions when the last connection closes.
  MonitorProcess monitor({"--interval", "2"}, env);
  auto line = monitor.next_line();
  ASSERT_TRUE(line);
  auto snapshot = snapshot_of(line->text);
  // The database is new, so its only point is this snapshot's own: the sample is stored before the
  // line is written.
  ASSERT_EQ(snapshot["history"].size(), 1u);
  EXPECT_EQ(snapshot["history"][0]["at"], snapshot["at"]);
  EXPECT_EQ(snapshot["history"][0]["memory"], snapshot["memory_used"]);

  auto path = dir.path() / "a/b/history.sqlite";
  for (auto [file, mode] : {std::pair{dir.path() / "a", 0700}, std::pair{dir.path() / "a/b", 0700},
                            std::pair{path, 0600},
                            std::pair{std::filesystem::path(path.string() + "-wal"), 0600},
                            std::pair{std::filesystem::path(path.string() + "-shm"), 0600}}) {
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
    EXPECT_EQ(status.st_mode & 0777, static_cast<unsigned>(mode)) << file;
  }

  // The stored groups are the snapshot's first 50.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  sqlite3_prepare_v2(db, "SELECT id,footprint,measured,count FROM groups ORDER BY rowid", -1,
                     &rows, nullptr);
  // Maps a group's id to its footprint, measured count and member count, in the order of the
  // query's columns. The map built from the snapshot must use the same order.
  std::map<std::string, std::vector<std::int64_t>> stored;
  while (sqlite3_step(rows) == SQLITE_ROW) {
    stored[reinterpret_cast<const char*>(sqlite3_column_text(rows, 0))] = {
        sqlite3_column_int64(rows, 1), sqlite3_column_int64(rows, 2), sqlite3_column_int64(rows, 3)};
  }
  sqlite3_finalize(rows);
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &rows, nullptr);
  sqlite3_step(rows);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)), "wal");
  sqlite3_finalize(rows);
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &rows, nullptr);
  sqlite3_step(rows);
  EXPECT_EQ(sqlite3_column_int(rows, 0), 1);
  sqlite3_finalize(rows);
  sqlite3_close(db);
  std::map<std::string, std::vector<std::int64_t>> expected;
  const auto& groups = snapshot["groups"];
  // The snapshot may list more groups than the database keeps, so the expected map stops at 50 or
  // at the last group.
  for (std::size_t i = 0; i < groups.size() && i < 50; ++i) {
    expected[groups[i]["id"]] = {groups[i]["footprint"], groups[i]["measured"], groups[i]["count"]};
  }
  EXPECT_EQ(stored, expected);

  // Exact points of a group measured in full; none for one never seen.
  const ordered_json* whole = nullptr;
  for (const auto& g : groups) {
    if (g["measured"] == g["count"]) {
      whole = &g;
      break;
    }
  }
  ASSERT_TRUE(whole);
  // A second process reads the database while the monitor still has it open; in WAL mode a reader
  // does not have to wait for a writer.
  MonitorProcess query({"--history-group", (*whole)["id"]}, env);
  auto points = ordered_json::parse(query.rest());
  EXPECT_EQ(query.wait_exit(), 0);
  ordered_json point = ordered_json::object();
  point["at"] = snapshot["at"];
  point["cpu"] = (*whole)["cpu"];
  point["memory"] = (*whole)["footprint"];
  // A group has no swap figure of its own, so its points carry 0.
  point["swap"] = 0;
  EXPECT_EQ(points, ordered_json::array({point}));
  MonitorProcess unknown({"--history-group", "nothing:here"}, env);
  // An unknown group is an ordinary answer, an empty list with exit status 0, unlike a history
  // that cannot be opened.
  EXPECT_EQ(unknown.rest(), "[]\n");
  EXPECT_EQ(unknown.wait_exit(), 0);
}

TEST(Program, GoesOnWithoutAHistoryItCannotOpen) {
  TempDir dir;
  // A plain file takes the place of a folder in the path, so the database can be neither created
  // nor opened.
  testing::write_file(dir.path() / "file", "");
  Env blocked{{"QEL_RESOURCE_DATA_DIR", (dir.path() / "file/sub").string()}};
  MonitorProcess query({"--history-group", "x"}, blocked);
  EXPECT_EQ(query.rest(), "");
  // A query has nothing to answer without its history, so it fails and leaves its standard output
  // empty. The monitor below, by contrast, still gives its snapshot.
  EXPECT_EQ(query.wait_exit(), 1);
  EXPECT_EQ(query.err(), "Resource collector: history unavailable\n");

  std::string garbage(3000, 'g');
  testing::write_file(dir.path() / "history.sqlite", garbage);
  MonitorProcess monitor({"--samples", "1"}, {{"QEL_RESOURCE_DATA_DIR", dir.path().string()}});
  auto line = monitor.next_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(monitor.wait_exit(), 0);
  auto snapshot = snapshot_of(line->text);
  EXPECT_EQ(snapshot["state"], "degraded");
  auto issues = snapshot["issues"].get<std::vector<std::string>>();
  // The issue is searched for and not expected at a fixed place, since the same snapshot can hold
  // others, such as a failed job listing.
  EXPECT_NE(std::find(issues.begin(), issues.end(), "History unavailable: file is not a database"),
            issues.end());
  EXPECT_TRUE(snapshot["history"].empty());
  EXPECT_EQ(testing::read_file(dir.path() / "history.sqlite"), garbage);
}

// A child that sleeps in `cwd` as `program`, holding `listener` when it is one.
pid_t start_sleeper(const std::filesystem::path& program, const std::filesystem::path& cwd,
                    int listener = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // `_exit` ends a failed child at once. A normal exit would run this test program's exit
    // handlers a second time in the copy.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // The listener is created close-on-exec. Clearing the flag here, after the fork, lets it
    // survive the exec in this child only, while the parent's descriptor keeps its flag.
    if (listener >= 0) ::fcntl(listener, F_SETFD, 0);
    ::execl(program.c_str(), program.c_str(), "30", nullptr);
    ::_exit(127);
  }
  return pid;
}

// Waits until the child runs `program` (its exec done).
void wait_exec(pid_t pid, const std::filesystem::path& program) {
  // The `exe` link gives the resolved path, so the program's path must be resolved too or the two
  // might never match.
  auto canonical = std::filesystem::canonical(program);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::error_code error;
  // A read that fails gives an empty path, which does not match either, so the loop tries again.
  // At the deadline it just returns and leaves it to the later checks to fail.
  while (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) != canonical &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
}

int listen_on_loopback(int& port) {
  // Close-on-exec keeps the socket out of other children started meanwhile; otherwise the port
  // would be listed for them as well.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 1);
  // The address asked for port 0, which makes the kernel choose a free one; only the socket's own
  // name tells which.
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  // The caller owns the descriptor. The tests close it after the fork, so that the child alone
  // holds the listener.
  return fd;
}

// Points into the given snapshot, so the result must not be used after it. Null means the pid is
// not listed.
const ordered_json* process_of(const ordered_json& snapshot, pid_t pid) {
  for (const auto& p : snapshot["processes"]) {
    if (p["pid"] == pid) return &p;
  }
  return nullptr;
}

// A failed ASSERT returns from the test early, so the children are ended here and not at the end
// of the test. Each is waited for as well, which leaves no zombies to a later test. Only pids put
// into the list are covered.
struct Sleepers {
  ~Sleepers() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::vector<pid_t> pids;
};

TEST(Program, AttributesRealProcessesByProjectNameAndPorts) {
  TempDir dir;
  Sleepers sleepers;
  auto project = dir.path() / "project";
  // The `.git` folder marks the project, while the child runs in `src` below it. Its group must
  // therefore come from a parent of its working directory.
  std::filesystem::create_directories(project / ".git");
  std::filesystem::create_directories(project / "src");
  pid_t in_project = start_sleeper("/bin/sleep", project / "src");

  // Both names hold a bracket, a blank, a line break and a byte that is not valid UTF-8. At 7
  // bytes the program's name also fits the 15 that the kernel keeps, so it is not cut.
  std::string odd_folder = "a) b\nc\xff", odd_name = "x) y\nz\xfe";
  std::filesystem::create_directories(dir.path() / odd_folder);
  auto odd_program = dir.path() / odd_folder / odd_name;
  // The process name comes from the file that is executed, so `sleep` is copied under the odd
  // name.
  std::filesystem::copy_file("/bin/sleep", odd_program);
  ::chmod(odd_program.c_str(), 0700);
  pid_t odd = start_sleeper(odd_program, dir.path() / odd_folder);

  int early_port = 0;
  int early_listener = listen_on_loopback(early_port);
  pid_t early = start_sleeper("/bin/sleep", dir.path(), early_listener);
  ::close(early_listener);
  sleepers.pids = {in_project, odd, early};
  // Before its exec a child still shows this test program's name and path, so the monitor is
  // started only when all three have become what they should be.
  wait_exec(in_project, "/usr/bin/sleep");
  wait_exec(odd, odd_program);
  wait_exec(early, "/usr/bin/sleep");

  MonitorProcess monitor({"--interval", "2"}, data_dir(dir));
  auto line = monitor.next_line();
  ASSERT_TRUE(line);
  // The first line is out, so its discovery of ports is over, and this listener opens too late to
  // be in it.
  int late_port = 0;
  int late_listener = listen_on_loopback(late_port);
  pid_t late = start_sleeper("/bin/sleep", dir.path(), late_listener);
  ::close(late_listener);
  sleepers.pids.push_back(late);
  auto first = snapshot_of(line->text);

  const auto* project_process = process_of(first, in_project);
  ASSERT_TRUE(project_process);
  EXPECT_EQ((*project_process)["kind"], "Project");
  // The group is named after the project's folder and not after `src`, where the process runs.
  EXPECT_EQ((*project_process)["group_id"], "project:" + project.string());
  EXPECT_EQ((*project_process)["group_name"], "project");

  const auto* odd_process = process_of(first, odd);
  ASSERT_TRUE(odd_process);
  // Each invalid byte becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD; the bracket and
  // the line break come through unchanged.
  std::string replaced_folder = "a) b\nc\xEF\xBF\xBD", replaced_name = "x) y\nz\xEF\xBF\xBD";
  EXPECT_EQ((*odd_process)["name"], replaced_name);
  EXPECT_EQ((*odd_process)["executable"], (dir.path() / replaced_folder / replaced_name).string());
  EXPECT_EQ((*odd_process)["cwd"], (dir.path() / replaced_folder).string());
  EXPECT_EQ((*odd_process)["ppid"], ::getpid());

  const auto* early_process = process_of(first, early);
  ASSERT_TRUE(early_process);
  EXPECT_EQ((*early_process)["ports"], ordered_json::array({"127.0.0.1:" + std::to_string(early_port)}));

  auto second_line = monitor.next_line();
  ASSERT_TRUE(second_line);
  auto second = snapshot_of(second_line->text);
  const auto* late_process = process_of(second, late);
  ASSERT_TRUE(late_process);
  // The second snapshot lists the new process but still uses the earlier port listing, so its open
  // port does not show yet.
  EXPECT_TRUE((*late_process)["ports"].empty()) << "started after the discovery";
  // The port found earlier is kept, so a cycle without a new discovery does not clear the ports
  // already known.
  EXPECT_EQ((*process_of(second, early))["ports"].size(), 1u);
}

TEST(Program, EndsWhenTheReaderGoesOrTheParentEnds) {
  TempDir dir;
  MonitorProcess monitor({"--interval", "2"}, data_dir(dir));
  ASSERT_TRUE(monitor.next_line());
  monitor.close_output();
  // A reader that goes away is a normal end for the monitor, so the exit status is 0 and not that
  // of a signal or an error.
  EXPECT_EQ(monitor.wait_exit(), 0);

  // A parent that goes away: the monitor, handed to this process, ends by itself.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // As a subreaper, this process becomes the parent of the orphaned monitor, which is what allows
  // it to wait for it and read its exit status.
  auto pid_file = dir.path() / "pid";
  auto first_line = dir.path() / "first-line";
  // The shell gets the program as `$0`, starts it in the background and stores its pid from `$!`.
  // It then polls until the output file is no longer empty, and ends.
  MonitorProcess parent(
      {}, data_dir(dir),
      // The parent ends once the monitor has printed its first line: it runs by then.
      {"sh", "-c",
       "\"$0\" --interval 2 > " + first_line.string() + " & echo $! > " + pid_file.string() +
           "; while [ ! -s " + first_line.string() + " ]; do sleep 0.05; done"});
  EXPECT_EQ(parent.wait_exit(), 0);
  pid_t orphan = std::stoi(testing::read_file(pid_file));
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  pid_t got = 0;
  // 0 means the monitor still runs, its pid means it has ended, and -1 means it is not a child of
  // this process. The check after the loop accepts only the pid.
  while ((got = ::waitpid(orphan, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // A monitor that outlived the deadline is killed, so that a failed test does not leave it
  // running.
  if (got == 0) ::kill(orphan, SIGKILL);
  ASSERT_EQ(got, orphan);
  // The monitor must have ended by itself with status 0; an end by a signal does not count.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qel::resources
