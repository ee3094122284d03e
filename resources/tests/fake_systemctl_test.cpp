// The program with a fake systemctl bound over /usr/bin/systemctl in a private mount
// namespace: the job listing's call, its failures, and the services it names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "resources/tests/support/monitor_process.h"
#include "resources/tests/support/proc_fixture.h"

namespace qel::resources {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::MonitorProcess;
using testing::TempDir;

// The bind mount hides the real program at this path only inside a monitor's own namespace, so the
// monitor runs the fake by its usual path while other processes still see the real one.
const char* kSystemctl = "/usr/bin/systemctl";

// Runs the monitor with `fake` in place of systemctl.
std::unique_ptr<MonitorProcess> monitor_with(const TempDir& dir, const std::filesystem::path& fake,
                                             std::vector<std::string> args = {"--interval", "2"}) {
  // `unshare` makes the namespace, its shell binds the fake over the path, and `exec` turns that
  // shell into the monitor. `sh -c` takes the first word after its script as `$0` and the others
  // as `$@`, so the program and its arguments must follow this prefix. With `&&`, a failed mount
  // never starts a monitor that would call the real systemctl.
  return std::make_unique<MonitorProcess>(
      args, std::map<std::string, std::string>{{"QEL_RESOURCE_DATA_DIR", (dir.path() / "data").string()}},
      std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh", "-c",
                               "mount --bind " + fake.string() + " " + kSystemctl +
                                   " && exec \"$0\" \"$@\""});
}

bool namespaces_work() {
  // A bind mount needs an existing file to cover, so without systemctl there is nothing to try.
  if (!std::filesystem::exists(kSystemctl)) return false;
  // The trial binds a harmless program the same way the tests do. It needs no undoing: the mount
  // goes away with its namespace when the shell ends.
  int status = std::system(("unshare -m --propagation private sh -c 'mount --bind /bin/true " +
                            std::string(kSystemctl) + "' >/dev/null 2>&1")
                               .c_str());
  return status == 0;
}

std::filesystem::path fake(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.path() / name;
  // The fake is run as a program through the mount, so the file needs its execute bits.
  testing::write_file(path, "#!/bin/sh\n" + body, 0755);
  return path;
}

std::vector<std::string> issues_of(const json& snapshot) {
  return snapshot["issues"].get<std::vector<std::string>>();
}

// The fake logs how it was called and then prints two jobs, one with the pid of a real child. One
// snapshot thus shows the call, the parsed services and the link from a job to its process.
TEST(FakeSystemctl, ItsCallAndItsJobsBecomeServices) {
  if (!namespaces_work()) GTEST_SKIP() << "no private mount namespaces here";
  TempDir dir;
  // The child comes first because its pid has to be written into the fake's output.
  pid_t job = ::fork();
  if (job == 0) {
    if (::chdir("/") != 0) ::_exit(127);  // outside every project: only the job can group it
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  auto log = dir.path() / "log";
  // The log gets one argument per line, then the target of standard input, then the open
  // descriptors; only the final `printf` reaches the monitor.
  auto program = fake(dir, "systemctl",
                      "for a in \"$@\"; do echo \"arg:$a\"; done > " + log.string() +
                          "\nreadlink /proc/self/fd/0 >> " + log.string() +
                          "\nls /proc/self/fd >> " + log.string() +
                          "\nprintf 'Id=job.service\\nMainPID=" + std::to_string(job) +
                          "\\nExecMainStatus=0\\n\\nId=idle.service\\nMainPID=0\\n"
                          "ExecMainStatus=-1\\n'\n");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::error_code error;
  // Until the child's exec is done, its `exe` link names this test program. The link holds a
  // resolved path, so `/bin/sleep` is made canonical before the comparison. With an error code, a
  // failed read gives an empty path instead of throwing, and the loop goes on.
  while (std::filesystem::read_symlink("/proc/" + std::to_string(job) + "/exe", error) !=
             std::filesystem::canonical("/bin/sleep") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  auto monitor = monitor_with(dir, program);
  auto line = monitor->next_line();
  ::kill(job, SIGKILL);
  ::waitpid(job, nullptr, 0);
  ASSERT_TRUE(line) << monitor->err();
  EXPECT_EQ(testing::read_file(log),
            "arg:--user\narg:show\narg:--property=Id,MainPID,ExecMainStatus\narg:*.service\n"
            "/dev/null\n0\n1\n2\n3\n")
      << "stdin on /dev/null; beyond 0 to 2 only ls's own listing of the folder";
  auto snapshot = json::parse(line->text);
  // Both jobs stay in printed order, and a MainPID of 0 becomes null instead of a pid.
  EXPECT_EQ(snapshot["services"],
            json::parse(R"([{"label":"job.service","pid":)" + std::to_string(job) +
                        R"(,"last_exit":0},{"label":"idle.service","pid":null,"last_exit":-1}])"));
  // Without this flag a snapshot that lacks the child would pass, since the checks in the loop
  // would not run at all.
  bool found = false;
  for (const auto& p : snapshot["processes"]) {
    if (p["pid"] != job) continue;
    found = true;
    EXPECT_EQ(p["kind"], "Service");
    EXPECT_EQ(p["group_id"], "service:job.service");
    EXPECT_EQ(p["service"], "job.service");
    EXPECT_EQ(p["evidence"], "PID matches a job in this login session's systemd user manager");
  }
  EXPECT_TRUE(found);
}

TEST(FakeSystemctl, EachFailureIsAnIssueOfTheSnapshot) {
  if (!namespaces_work()) GTEST_SKIP() << "no private mount namespaces here";
  TempDir dir;
  // The shell writes its own pid and then execs, which keeps the pid, so the file names the
  // `sleep` itself.
  auto sleeper_pid = dir.path() / "sleeper.pid";
  struct Case {
    std::string body;
    std::string issue;
  } cases[] = {
      {"echo partial\nexit 3\n", "/usr/bin/systemctl returned exit status: 3"},
      {"echo $$ > " + sleeper_pid.string() + "\nexec sleep 30\n", "/usr/bin/systemctl timed out"},
      {"kill -9 $$\n", "/usr/bin/systemctl returned signal: 9 (SIGKILL)"},
      {"printf 'Id=\\377\\n'\n", "/usr/bin/systemctl returned invalid text"},
      {"exec head -c 20000000 /dev/zero\n", "/usr/bin/systemctl returned too much output"},
  };
  // All monitors are started before the first line is read, so their waits overlap. Each has its
  // own namespace and can cover the same path with a different fake.
  std::vector<std::unique_ptr<MonitorProcess>> monitors;
  int n = 0;
  for (const auto& c : cases) {
    monitors.push_back(monitor_with(dir, fake(dir, "case" + std::to_string(n++), c.body)));
  }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    auto line = monitors[i]->next_line();
    ASSERT_TRUE(line) << cases[i].issue;
    auto snapshot = json::parse(line->text);
    EXPECT_EQ(snapshot["state"], "degraded");
    ASSERT_FALSE(issues_of(snapshot).empty());
    // Only the first issue is compared, so further issues in the same snapshot do not fail the
    // test.
    EXPECT_EQ(issues_of(snapshot)[0], cases[i].issue);
    EXPECT_EQ(snapshot["services"], json::array());
    if (i == 1) {
      EXPECT_GE(snapshot["duration_ms"].get<int>(), 3900) << "waited the 4 s out";
      pid_t sleeper = std::stoi(testing::read_file(sleeper_pid));
      // Signal 0 sends nothing and only asks whether the pid exists. A zombie still exists, so a
      // failure here shows the child was reaped as well as killed.
      EXPECT_NE(::kill(sleeper, 0), 0) << "killed and reaped before the line";
    }
  }
}

}  // namespace
}  // namespace qel::resources
