// A vault run gives no secret to a program that another account can change, through the real
// service and session host, with a second account (65534) acting where the test can act as it:
// a program in a folder of its group that it replaced, its link in a sticky folder for all, a
// binary's $ORIGIN library folder of its own and a script's interpreter of its own are refused
// before any release, and the audit says why; programs of the owner's home and of /usr/bin run
// as before; a program that it swaps with its own, again and again, never runs with a secret.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/sessions/tests/support/sessions_service.h"
#include "desktop/tests/support/service_process.h"
#include "desktop/vault/tests/support/test_programs.h"
#include "desktop/vault/tests/support/vault_files.h"
#include "desktop/vault/tests/support/vault_service.h"

namespace qel::desktop::vault {
namespace {

using desktop::sessions_test::SessionService;
using desktop::testing::PrivateDir;
using desktop::testing::Reply;
using desktop::testing::write_file;
using nlohmann::json;
using std::filesystem::path;
using testing::Home;
using testing::list;
using testing::vault_post;
using testing::Written;

constexpr uid_t OTHER = 65534;
constexpr const char* SECRET = "s3cret-for-the-owner";
constexpr const char* GENERIC =
    "Operation failed; no automatic retry. Check the session before sending input again.";

// A script that writes `who` and its secret into the file its first argument names.
std::string writer(const std::string& who) {
  return "#!/bin/sh\nprintf '%s:%s\\n' " + who + " \"$A\" > \"$1\"\n";
}

// Runs `act` in a child process of the other account; whether it succeeded.
bool as_other_account(const std::function<bool()>& act) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool acted =
        ::setgroups(0, nullptr) == 0 && ::setgid(OTHER) == 0 && ::setuid(OTHER) == 0 && act();
    ::_exit(acted ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A folder of the owner (root here) made for a case, with `mode` and group.
path folder(const path& where, mode_t mode, gid_t group = 0) {
  std::filesystem::create_directories(where);
  EXPECT_EQ(::chown(where.c_str(), 0, group), 0);
  EXPECT_EQ(::chmod(where.c_str(), mode), 0);
  return where;
}

class VaultTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    // The other account may pass through the test's folder, as through a home of mode 0755.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    service_ =
        std::make_unique<SessionService>(std::vector<std::string>{}, nullptr, home_.launcher());
    ASSERT_TRUE(service_->ready());
    ASSERT_EQ(vault_post(*service_, {{"action", "put"}, {"name", "A"}, {"value", SECRET}}).status,
              200);
  }

  Reply run(const path& command, const std::vector<std::string>& args) {
    return vault_post(
        *service_,
        {{"action", "run"}, {"command", command.string()}, {"args", args}, {"secrets", {"A"}}});
  }

  Home home_;
  PrivateDir dir_;
  std::unique_ptr<SessionService> service_;
};

// Each case gives the program that the run names and the reason the audit must give.
struct Refused {
  const char* name;
  std::function<path(const path& dir)> prepare;
  std::function<std::string(const path& dir)> reason;
};

TEST_F(VaultTrust, WhatAnotherAccountCanChangeIsRefusedBeforeAnyReleaseAndTheAuditSaysWhy) {
  const Refused cases[] = {
      {"a program in a folder its group shares, replaced by the other account",
       [](const path& dir) {
         const path shared = folder(dir / "shared", 0775, OTHER);
         write_file(shared / "tool", writer("owner"), 0755);
         EXPECT_TRUE(as_other_account([&] {
           write_file(shared / "mine", writer("other"), 0755);
           return ::rename((shared / "mine").c_str(), (shared / "tool").c_str()) == 0;
         }));
         return shared / "tool";
       },
       [](const path& dir) {
         return "folder " + (dir / "shared").string() + " is writable by its group (gid 65534)";
       }},
      {"a link of the other account's in a sticky folder that every account can write",
       [](const path& dir) {
         const path drop = folder(dir / "drop", 01777);
         const path theirs = folder(dir / "theirs", 0755);
         write_file(theirs / "tool", writer("other"), 0755);
         EXPECT_EQ(::chown((theirs / "tool").c_str(), OTHER, OTHER), 0);
         EXPECT_TRUE(as_other_account(
             [&] { return ::symlink((theirs / "tool").c_str(), (drop / "tool").c_str()) == 0; }));
         return drop / "tool";
       },
       [](const path& dir) {
         return "link " + (dir / "drop" / "tool").string() +
                " belongs to another account (uid 65534)";
       }},
      {"a binary whose $ORIGIN library folder is the other account's",
       [](const path& dir) {
         EXPECT_TRUE(testing::build_origin_binary(dir / "bin", "owner:"));
         EXPECT_TRUE(testing::build_greeting_library(dir / "libother.so", "other:"));
         EXPECT_EQ(::chown((dir / "bin" / "lib").c_str(), OTHER, OTHER), 0);
         EXPECT_TRUE(as_other_account([&] {
           const path library = dir / "bin" / "lib" / "libgreet.so";
           std::error_code error;
           return ::unlink(library.c_str()) == 0 &&
                  std::filesystem::copy_file(dir / "libother.so", library, error);
         }));
         return dir / "bin" / "tool";
       },
       [](const path& dir) {
         return "library folder " + (dir / "bin" / "lib").string() +
                " belongs to another account (uid 65534)";
       }},
      {"a script whose interpreter the other account rewrites",
       [](const path& dir) {
         const path tools = folder(dir / "tools", 0755);
         write_file(tools / "sh", "#!/bin/sh\nexec /bin/sh \"$@\"\n", 0755);
         EXPECT_EQ(::chown((tools / "sh").c_str(), OTHER, OTHER), 0);
         EXPECT_TRUE(as_other_account([&] {
           write_file(tools / "sh", "#!/bin/sh\nprintf 'other:%s\\n' \"$A\" > \"$2\"\n", 0755);
           return true;
         }));
         write_file(dir / "script", "#!" + (tools / "sh").string() + "\n" + writer("owner"), 0755);
         return dir / "script";
       },
       [](const path& dir) {
         return "interpreter " + (dir / "tools" / "sh").string() +
                " belongs to another account (uid 65534)";
       }},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const path command = c.prepare(dir.path());
    const auto before = list(*service_)["audit"].size();
    Reply reply = run(command, {(dir.path() / "seen").string()});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, GENERIC);
    const json audit = list(*service_)["audit"];
    EXPECT_EQ(audit.size(), before + 1) << audit.dump();
    EXPECT_EQ(audit.back()["action"], "release_refused");
    EXPECT_EQ(audit.back()["details"], (json{{"authority", "local desktop owner"},
                                             {"command", command.string()},
                                             {"reason", c.reason(dir.path())},
                                             {"secrets", {"A"}}}));
  }
}

// The owner's programs run as before: one in the owner's home, and a system program reached
// through the system's own links (/bin is one, and /bin/sh another).
TEST_F(VaultTrust, ProgramsOfTheOwnersHomeAndOfTheSystemStillRun) {
  const path home_program = home_.root.path() / "bin" / "tool";
  std::filesystem::create_directories(home_program.parent_path());
  write_file(home_program, writer("home"), 0700);
  struct Case {
    const char* name;
    path command;
    std::vector<std::string> args;  // the output file follows
    std::string printed;
  };
  const Case cases[] = {
      {"in the owner's home", home_program, {}, std::string("home:") + SECRET + "\n"},
      {"in /usr/bin",
       "/bin/sh",
       {"-c", "printf system:%s \"$A\" > \"$0\""},
       std::string("system:") + SECRET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const path seen = dir_.path() / "seen";
    std::filesystem::remove(seen);
    Written written(seen);
    auto args = c.args;
    args.push_back(seen.string());
    Reply reply = run(c.command, args);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(written.wait(), c.printed);
  }
}

// Lines that programs write into one FIFO, each opening and closing it: the test holds it open
// for writing too, so that it never ends between two programs.
class Lines {
 public:
  explicit Lines(const path& fifo) {
    if (::mkfifo(fifo.c_str(), 0666) == 0 && ::chmod(fifo.c_str(), 0666) == 0) {
      fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
  }
  ~Lines() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Every line written, once `count` have come, or those that came within a minute.
  std::vector<std::string> wait(std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fd_ >= 0 && std::ranges::count(text_, '\n') < static_cast<long>(count)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got > 0) text_.append(buffer, static_cast<std::size_t>(got));
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text_.find('\n'); end != std::string::npos; end = text_.find('\n', start)) {
      lines.push_back(text_.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  int fd_ = -1;
  std::string text_;
};

// The other account swaps the owner's program with its own (renameat2 with RENAME_EXCHANGE) in a
// folder of their shared group, as fast as it can, while the owner runs the program 200 times:
// no run gives the secret to the other account's bytes, and none names the owner's bytes in its
// audit while the other's ran.
TEST_F(VaultTrust, AProgramSwappedWithAnotherAccountsNeverRunsWithASecret) {
  constexpr int RUNS = 200;
  const path shared = folder(dir_.path() / "swap", 0775, OTHER);
  const path owners = shared / "tool", theirs = shared / "theirs";
  const path fifo = dir_.path() / "lines";
  Lines lines(fifo);
  write_file(owners, writer("owner"), 0755);
  ASSERT_TRUE(as_other_account([&] {
    write_file(theirs, writer("other"), 0755);
    return true;
  }));
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER) != 0 || ::setuid(OTHER) != 0) _exit(1);
    // Set once the account has changed, which clears it: it ends with a test that ends early.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() == 1) _exit(1);
    for (;;) ::renameat2(AT_FDCWD, owners.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE);
  }
  ASSERT_GT(swapper, 0);
  const std::string owners_hash = testing::sha256_hex(writer("owner"));
  int started = 0, refused = 0;
  for (int i = 0; i < RUNS; ++i) {
    Reply reply = run(owners, {fifo.string()});
    if (reply.status == 200) {
      ++started;
      const json audit = list(*service_)["audit"];
      const json& release = audit[audit.size() - 2];
      EXPECT_EQ(release["action"], "released_to_process_launch");
      EXPECT_EQ(release["details"]["sha256"], owners_hash) << "run " << i;
    } else {
      ++refused;
      EXPECT_EQ(list(*service_)["audit"].back()["action"], "release_refused");
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  int others = 0;
  for (const auto& line : lines.wait(static_cast<std::size_t>(started))) {
    if (line.starts_with("other:")) ++others;
  }
  EXPECT_EQ(others, 0) << "of " << started << " runs started, " << refused << " refused";
  EXPECT_EQ(refused, RUNS) << "a folder the other account writes is never trusted";
}

}  // namespace
}  // namespace qel::desktop::vault
