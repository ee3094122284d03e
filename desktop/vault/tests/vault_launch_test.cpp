// A vault run starts its program by its path, as a terminal starts it, through real keepers:
// programs that find their own files beside them (a Node.js script's relative require, a
// binary's $ORIGIN library path, a shell script's sibling) and one over 256 MiB print their
// secret and show as themselves in `ps`, where the kernel starts programs from files in memory
// and where it refuses to; a file without execute permission is refused by the kernel as a
// terminal's start is; a path whose look-ups hang once the program is read holds up the vault
// only as long as the session host's own wait, and a stop that an open, a read or a look-up of
// the program's attributes on a hung file system holds gives up the service's address at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "desktop/sessions/tests/support/sessions_service.h"
#include "desktop/tests/support/process_status.h"
#include "desktop/tests/support/service_process.h"
#include "desktop/vault/tests/support/stalling_fs.h"
#include "desktop/vault/tests/support/test_programs.h"
#include "desktop/vault/tests/support/vault_files.h"
#include "desktop/vault/tests/support/vault_service.h"

namespace qel::desktop::vault {
namespace {

using desktop::sessions_test::SessionService;
using desktop::testing::poll_until;
using desktop::testing::PrivateDir;
using desktop::testing::read_file;
using desktop::testing::Reply;
using desktop::testing::write_file;
using nlohmann::json;
using std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::Home;
using testing::list;
using testing::MemoryPrograms;
using testing::output_of;
using testing::quoted;
using testing::run_request;
using testing::Stall;
using testing::StallingFs;
using testing::vault_post;
using testing::Written;

constexpr const char* SECRET = "s3cret-of-the-run";

// A program that writes `name` into the file its first argument names.
std::string identity_program(const std::string& name) {
  return "#!/bin/sh\nprintf " + name + " > \"$1\"\n";
}

bool put_secret(SessionService& service) {
  return vault_post(service, {{"action", "put"}, {"name", "A"}, {"value", SECRET}}).status == 200;
}

// The id here of the process whose id in its own PID namespace is `inner` (the service may run
// in a namespace of its own, where ids repeat those here), or "" when there is none.
std::string pid_seen_from_here(const std::string& inner) {
  std::string here;
  std::error_code ignored;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
    std::istringstream status(read_file(process.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("NSpid:")) continue;
      std::istringstream ids(line.substr(6));
      std::vector<std::string> nested{std::istream_iterator<std::string>(ids), {}};
      if (nested.empty() || nested.back() != inner) continue;
      if (nested.size() > 1) return process.path().filename().string();
      here = process.path().filename().string();
    }
  }
  return here;
}

// A program that finds a file of its own beside it: it writes what that file gives, the secret
// "A" of its environment and its process id into the file its first argument names, and then
// stays, so that `ps` can be asked about it.
struct OwnFilesProgram {
  std::string kind;
  std::filesystem::path path;  // what the run names
  std::string prefix;          // what the file beside it gives
};

// Each kind of program in `dir`, written (and built) as a person would have it on disk.
std::vector<OwnFilesProgram> programs_in(const std::filesystem::path& dir) {
  std::vector<OwnFilesProgram> programs;
  // A Node.js command-line script that requires a module of its own folder.
  std::filesystem::create_directories(dir / "node" / "lib");
  write_file(dir / "node" / "lib" / "x.js", "module.exports = { prefix: 'node:' };\n");
  write_file(dir / "node" / "cli.js",
             "#!/usr/bin/env node\n"
             "const x = require('./lib/x.js');\n"
             "require('fs').writeFileSync(process.argv[2], x.prefix + process.env.A + ' ' + "
             "process.pid);\n"
             "setTimeout(() => {}, 60000);\n",
             0700);
  programs.push_back({"node script", dir / "node" / "cli.js", "node:"});
  // A shell script that sources its sibling.
  std::filesystem::create_directories(dir / "shell");
  write_file(dir / "shell" / "lib.sh", "PREFIX=shell:\n");
  write_file(dir / "shell" / "run.sh",
             "#!/bin/bash\n. \"$(dirname \"$0\")/lib.sh\"\nprintf '%s %s' \"$PREFIX$A\" $$ > "
             "\"$1\"\nsleep 60\n",
             0700);
  programs.push_back({"shell script", dir / "shell" / "run.sh", "shell:"});
  // A binary whose library lies beside it, found through $ORIGIN, and the same binary made
  // larger than 256 MiB by bytes after its end, which nothing loads.
  EXPECT_TRUE(testing::build_origin_binary(dir / "bin", "origin:"))
      << "the test's binary was not built";
  std::filesystem::copy_file(dir / "bin" / "tool", dir / "bin" / "huge");
  std::filesystem::resize_file(dir / "bin" / "huge", (256u << 20) + 4096);
  programs.push_back({"binary with $ORIGIN", dir / "bin" / "tool", "origin:"});
  programs.push_back({"binary over 256 MiB", dir / "bin" / "huge", "origin:"});
  return programs;
}

// Runs on a system that starts programs from files in memory, and on one that refuses to: the
// program starts by its path on both.
class AsFromATerminal : public ::testing::TestWithParam<MemoryPrograms> {
 protected:
  void SetUp() override {
    if (GetParam() == MemoryPrograms::allowed) return;
    const std::string why = testing::why_memory_programs_cannot_be_refused();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  std::vector<std::string> launcher(const Home& home) const {
    return testing::with_memory_programs(GetParam(), home.launcher());
  }
};

// Each program finds its own files, prints its secret, `ps` shows it by its path, and the audit
// names its canonical path and the hash of its content.
TEST_P(AsFromATerminal, ProgramsThatFindTheirOwnFilesRunAndShowAsThemselves) {
  Home home;
  SessionService service({}, nullptr, launcher(home));
  ASSERT_TRUE(service.ready());
  ASSERT_TRUE(put_secret(service));
  PrivateDir dir;
  for (const auto& program : programs_in(dir.path())) {
    SCOPED_TRACE(program.kind);
    const auto seen = dir.path() / "seen";
    std::filesystem::remove(seen);
    Written written(seen);
    Reply reply = vault_post(service, {{"action", "run"},
                                       {"command", program.path.string()},
                                       {"args", {seen.string()}},
                                       {"secrets", {"A"}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::istringstream printed(written.wait());
    std::string secret, pid;
    printed >> secret >> pid;
    EXPECT_EQ(secret, program.prefix + SECRET);
    ASSERT_FALSE(pid.empty()) << "the program printed nothing";
    const std::string shown = output_of("ps -o args= -p " + pid_seen_from_here(pid));
    EXPECT_NE(shown.find(program.path.string()), std::string::npos) << "ps shows: " << shown;

    auto audit = list(service)["audit"];
    ASSERT_GE(audit.size(), 2u);
    const auto& release = audit[audit.size() - 2];
    EXPECT_EQ(release["action"], "released_to_process_launch");
    EXPECT_EQ(release["details"]["executable"], std::filesystem::canonical(program.path).string());
    EXPECT_EQ(release["details"]["sha256"].get<std::string>() + "  -\n",
              output_of("sha256sum < " + quoted(program.path)));
  }
}

// A file without execute permission: the kernel refuses to start it, as it refuses a terminal,
// and the run answers the generic failure; the session host's log says why.
TEST_P(AsFromATerminal, AFileWithoutExecutePermissionIsRefusedByTheKernel) {
  constexpr const char* GENERIC =
      "Operation failed; no automatic retry. Check the session before sending input again.";
  Home home;
  SessionService service({}, nullptr, launcher(home));
  ASSERT_TRUE(service.ready());
  ASSERT_TRUE(put_secret(service));
  PrivateDir dir;
  const auto program = dir.path() / "not-executable", seen = dir.path() / "seen";
  write_file(program, identity_program("ran"), 0600);
  Reply reply = vault_post(service, {{"action", "run"},
                                     {"command", program.string()},
                                     {"args", {seen.string()}},
                                     {"secrets", {"A"}}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, GENERIC);
  EXPECT_FALSE(std::filesystem::exists(seen)) << "the program ran";
  EXPECT_EQ(list(service)["audit"].back()["action"], "released_to_process_launch");
  EXPECT_TRUE(testing::any_file_contains(service.state_dir(), "Permission denied"))
      << "no session log tells why";
}

INSTANTIATE_TEST_SUITE_P(VaultLaunch, AsFromATerminal,
                         ::testing::Values(MemoryPrograms::allowed, MemoryPrograms::refused),
                         [](const ::testing::TestParamInfo<MemoryPrograms>& setting) {
                           return setting.param == MemoryPrograms::allowed
                                      ? "MemoryProgramsAllowed"
                                      : "MemoryProgramsRefused";
                         });

// A program on a file system whose look-ups hang once the program has been read (its server
// stopped answering): the run's start by its path hangs as a terminal's would, the session host
// gives up on its keeper within its own bound, and the run answers the generic failure with the
// release recorded. A list meanwhile waits no longer than that, and the stop does not wait for
// the file system.
TEST(VaultLaunch, LookUpsThatHangAfterTheReadHoldTheVaultOnlyForTheSessionHostsWait) {
#ifndef QEL_APP_TEST_HOOKS
  GTEST_SKIP() << "holding a program's read needs a build with QEL_APP_TEST_HOOKS";
#else
  const auto prompt = std::chrono::seconds(30);
  Home home;
  PrivateDir dir;
  const auto fifo = dir.path() / "hold", seen = dir.path() / "seen";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto launcher = home.launcher();
  launcher.push_back("QEL_TEST_HOLD_PROGRAM_READ=" + fifo.string());
  SessionService service({}, nullptr, launcher);
  ASSERT_TRUE(service.ready());
  ASSERT_TRUE(put_secret(service));
  // Declared after the service, so it ends first: a process that waits on it can then end.
  StallingFs fs(identity_program("hung"), Stall::nothing);
  ASSERT_TRUE(fs.mounted());
  auto records = list(service)["audit"].size();

  desktop::testing::Connection running(service.process().port());
  ASSERT_TRUE(running.send(run_request(service.process(), fs.program().string(), {seen.string()})));
  testing::ReadHold hold(fifo);
  ASSERT_TRUE(hold.wait_held());
  fs.stall_lookups();
  hold.release();
  Reply listed = vault_post(service.process(), {{"action", "list"}}, prompt);
  EXPECT_EQ(listed.status, 200) << "a list waited for the file system";
  Reply ran = running.read_reply(prompt);
  EXPECT_EQ(ran.status, 400) << ran.body;
  auto audit = list(service)["audit"];
  EXPECT_EQ(audit.size(), records + 1);
  EXPECT_EQ(audit.back()["action"], "released_to_process_launch");

  const auto stopped = steady_clock::now();
  service.process().signal(SIGTERM);
  EXPECT_EQ(service.process().wait_exit(prompt), 0);
  EXPECT_LT(steady_clock::now() - stopped, prompt);
#endif
}

bool refuses_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A listener that no longer accepts fills its queue, and then a connect would wait minutes.
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                 errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

bool vault_lock_free(const Home& home) {
  int fd = ::open((home.vault_file.parent_path() / "vault.lock").c_str(), O_RDWR | O_CLOEXEC);
  bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

// A run's open, read, or look-up of its program's attributes after the read (which the vault's
// descriptor of it shares with anyone who looks at that descriptor) stuck on a file system that
// never answers: the kernel holds that thread, past SIGKILL, and with it the process's end. The
// stop gives up the address and the vault at once all the same: a new service on the same
// address starts and serves the vault while the first one still waits.
class StuckProgram : public ::testing::TestWithParam<Stall> {};

TEST_P(StuckProgram, AStopHeldByItGivesUpTheAddressAndTheVaultAtOnce) {
  Home home;
  PrivateDir dir;
  SessionService first({}, nullptr, home.launcher());
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(put_secret(first));
  StallingFs fs(identity_program("stuck"), GetParam());
  ASSERT_TRUE(fs.mounted());
  const int port = first.process().port();

  desktop::testing::Connection running(port);
  ASSERT_TRUE(running.send(run_request(first.process(), fs.program().string())));
  ASSERT_TRUE(fs.wait_held());
  first.process().signal(SIGTERM);
  EXPECT_TRUE(poll_until([&] { return refuses_connections(port); }, 20s, 10ms))
      << "the stopping service kept its address";
  EXPECT_TRUE(running.closed_by_peer(std::chrono::seconds(20)))
      << "the stopping service kept its connection";
  EXPECT_TRUE(poll_until([&] { return vault_lock_free(home); }, 20s, 10ms))
      << "the stopping service kept the vault locked";

  SessionService next({"--listen", "127.0.0.1:" + std::to_string(port)}, nullptr, home.launcher());
  EXPECT_TRUE(next.ready()) << next.process().err();
  if (next.ready()) {
    EXPECT_EQ(vault_post(next, {{"action", "list"}}).status, 200);
  }
  siginfo_t ended{};
  ::waitid(P_PID, static_cast<id_t>(first.process().pid()), &ended, WEXITED | WNOHANG | WNOWAIT);
  EXPECT_EQ(ended.si_pid, 0) << "the first service ended: it was not stuck";

  // Once the file system goes away, what it held fails and the first service ends.
  fs.end();
  EXPECT_EQ(first.process().wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(VaultLaunch, StuckProgram,
                         ::testing::Values(Stall::opens, Stall::reads,
                                           Stall::attributes_after_read),
                         [](const ::testing::TestParamInfo<Stall>& stall) {
                           switch (stall.param) {
                             case Stall::opens:
                               return "Open";
                             case Stall::reads:
                               return "Read";
                             case Stall::attributes_after_read:
                               return "AttributesAfterTheRead";
                             case Stall::nothing:
                               break;
                           }
                           return "Nothing";
                         });

}  // namespace
}  // namespace qel::desktop::vault
