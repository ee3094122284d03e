// Discovery: the bounded run of outside programs, the job listing and the port listing.
#include "resources/discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "resources/tests/support/proc_fixture.h"

namespace qel::resources::discovery {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.path() / name;
  testing::write_file(path, "#!/bin/sh\n" + body, 0700);
  return path.string();
}

TEST(Discovery, ReadsJobBlocksInPrintedOrder) {
  auto jobs = services(
      "Id=a.service\nMainPID=120\nExecMainStatus=0\n\n"
      "ExecMainStatus=-15\nId=b.service\nMainPID=0\n\n"  // keys in any order; 0: not running
      "Id=c.service\nMainPID=7\nExecMainStatus=4294967296\n\n"  // not a 32-bit status
      "Id=d.service\nMainPID=7\n\n"                             // no status at all
      "MainPID=9\nExecMainStatus=1\n\n"                         // no label
      "Id=e.service\nMainPID=x\nExecMainStatus=2147483647\nOther=1");
  EXPECT_EQ(jobs, (std::vector<Service>{{"a.service", 120, 0},
                                        {"b.service", std::nullopt, -15},
                                        {"e.service", std::nullopt, 2147483647}}));
  EXPECT_TRUE(services("").empty());
}

// Whether the process is blocked in a sleep system call.
bool sleeping(int pid) {
  std::istringstream call(testing::read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  call >> number;
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

TEST(Discovery, RunsTheProgramWithItsArgumentsAloneAndNothingElse) {
  TempDir dir;
  auto log = dir.path() / "log";
  auto pid_file = dir.path() / "pid";
  auto program = script(dir, "show",
                        "for a in \"$@\"; do echo \"arg:$a\"; done > " + log.string() +
                            "\nprintf 'out\\n'\nprintf 'noise' >&2\necho $$ > " +
                            pid_file.string() + ".new\nmv " + pid_file.string() +
                            ".new " + pid_file.string() + "\nexec sleep 30\n");
  int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec: must not reach it
  std::string descriptors, input;
  std::thread inspector([&] {
    // The deadline only ends a test whose child never gets there.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    auto pid = std::stoi(testing::read_file(pid_file));
    // Until its exec the shell still holds the script open on a descriptor of its own, and
    // until `sleep` sleeps its loader and locale set-up may hold files open: the descriptors
    // are the ones it was given once it is parked in its sleep.
    while (!sleeping(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    auto fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) descriptors += name + " ";
    input = std::filesystem::read_symlink(fd_dir + "/0").string();
    ::kill(pid, SIGKILL);
  });
  // The run's own limit stays out of the way: the inspector ends the child.
  auto text = read(program, {"--user", "*.service"}, {.time = 120s});
  inspector.join();
  ::close(leaked);
  EXPECT_EQ(text.message(), program + " returned signal: 9 (SIGKILL)");
  EXPECT_EQ(testing::read_file(log), "arg:--user\narg:*.service\n");
  EXPECT_EQ(descriptors, "0 1 2 ");
  EXPECT_EQ(input, "/dev/null");
}

TEST(Discovery, TurnsEveryFailureIntoOneSentence) {
  TempDir dir;
  struct Case {
    std::string body;
    std::string issue;  // after the program's path
    std::chrono::milliseconds time = 60s;  // ample, but for the case that runs over
  } cases[] = {
      {"echo partial; exit 3\n", " returned exit status: 3"},
      {"kill -9 $$\n", " returned signal: 9 (SIGKILL)"},
      {"printf 'a\\377b'\n", " returned invalid text"},
      {"head -c 9000000 /dev/zero\n", " returned too much output"},
      {"exec sleep 30\n", " timed out", 500ms},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto program = script(dir, "case" + std::to_string(n++), c.body);
    auto text = read(program, {}, {.time = c.time});
    ASSERT_FALSE(text) << c.body;
    EXPECT_EQ(text.message(), program + c.issue);
  }
  auto missing = (dir.path() / "missing").string();
  EXPECT_EQ(read(missing, {}).message(), missing + ": No such file or directory");
}

TEST(Discovery, KillsAndReapsAChildThatRunsOver) {
  TempDir dir;
  auto program = script(dir, "sleeper", "exec sleep 30\n");
  auto started = std::chrono::steady_clock::now();
  auto text = read(program, {}, {.time = 300ms});
  EXPECT_EQ(text.message(), program + " timed out");
  // Killed, not waited for: well before the child's own end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // Reaped as well: no child is left, not even a zombie.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Discovery, ListsPortsFromFixtureTables) {
  TempDir dir;
  auto proc = dir.path();
  testing::write_file(
      proc / "net/tcp",
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1\n"
      "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 112 1\n"
      "   2: 0100007F:1F91 0100007F:9999 01 00000000:00000000 00:00000000 00000000  1000        0 113 1\n");
  testing::write_file(
      proc / "net/tcp6",
      "  sl  local_address rem_address st\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 121 1\n"
      "   1: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 122 1\n");
  auto link = [&](int pid, int fd, const std::string& target) {
    std::filesystem::create_directories(proc / std::to_string(pid) / "fd");
    std::filesystem::create_symlink(target, proc / std::to_string(pid) / "fd" / std::to_string(fd));
  };
  link(10, 3, "socket:[111]");
  link(10, 4, "socket:[121]");
  link(10, 5, "socket:[111]");  // the same socket twice: listed once
  link(10, 6, "socket:[113]");  // connected, not listening
  link(20, 3, "socket:[112]");
  link(20, 4, "socket:[122]");
  link(30, 0, "/dev/null");
  auto map = ports(proc);
  ASSERT_TRUE(map) << map.message();
  EXPECT_EQ(*map, (PortMap{{10, {"127.0.0.1:8080", "[::1]:8080"}}, {20, {"*:80"}}}));

  std::filesystem::remove(proc / "net/tcp6");
  map = ports(proc);
  ASSERT_TRUE(map) << "no IPv6 is no listener";
  EXPECT_EQ(*map, (PortMap{{10, {"127.0.0.1:8080"}}, {20, {"*:80"}}}));

  std::filesystem::remove(proc / "net/tcp");
  EXPECT_EQ(ports(proc).message(), (proc / "net/tcp").string() + ": No such file or directory");
}

TEST(Discovery, FindsThisProcessesRealListeners) {
  int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(v4, 1), 0);
  socklen_t size = sizeof a;
  ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &size);
  std::string expected = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_addr = in6addr_any;
  bool have_v6 = v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 &&
                 ::listen(v6, 1) == 0;
  size = sizeof b;
  if (have_v6) ::getsockname(v6, reinterpret_cast<sockaddr*>(&b), &size);

  auto found = discover({.systemctl = "/nonexistent/systemctl"});
  ::close(v4);
  if (v6 >= 0) ::close(v6);
  ASSERT_EQ(found.issues,
            std::vector<std::string>{"/nonexistent/systemctl: No such file or directory"});
  EXPECT_TRUE(found.services.empty());
  auto mine = found.ports[static_cast<std::uint32_t>(::getpid())];
  std::vector<std::string> want{expected};
  if (have_v6) want.push_back("*:" + std::to_string(ntohs(b.sin6_port)));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(mine, want);
}

}  // namespace
}  // namespace qel::resources::discovery
