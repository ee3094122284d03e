// A vault run launches the very bytes it hashed, through real keepers: a program path swapped
// again and again never starts the other program, a program rewritten again and again runs only
// the bytes its audit names (also where the kernel refuses to start files in memory), another
// program of the owner's account reaches no copy through /proc, a path
// whose look-ups hang holds up nothing once the program is read, and a stop that an open, a read
// or a look-up of the program's attributes on a hung file system holds gives up the service's
// address at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "desktop/sessions/tests/support/sessions_service.h"
#include "desktop/tests/support/process_status.h"
#include "desktop/tests/support/service_process.h"
#include "desktop/vault/tests/support/stalling_fs.h"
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
using testing::run_request;
using testing::sha256_hex;
using testing::Stall;
using testing::StallingFs;
using testing::vault_post;

// A program that writes `name` into the file its first argument names.
std::string identity_program(const std::string& name) {
  return "#!/bin/sh\nprintf " + name + " > \"$1\"\n";
}

// A program that tells which bytes it runs from, in the file its last argument names: a script
// writes its name, and a binary, the shell's own with a name after its end (which nothing loads),
// the hash of the executable it runs from.
struct IdentityProgram {
  std::string kind;
  std::function<std::string(const std::string& name)> content;
  std::vector<std::string> arguments;  // before the path the program writes into
  // The hash of the bytes that ran, from what the program wrote.
  std::function<std::string(const std::string& written)> ran;
};

// `shell`: the content of the shell's binary.
std::vector<IdentityProgram> identity_programs(const std::string& shell) {
  return {
      {"script",
       identity_program,
       {},
       [](const std::string& written) { return sha256_hex(identity_program(written)); }},
      {"binary",
       [shell](const std::string& name) { return shell + name; },
       {"-c", "sha256sum < /proc/$$/exe > \"$0\""},
       [](const std::string& written) { return written.substr(0, 64); }},
  };
}

// A run of `program`, whose file is `path`, with the secret "A": it tells in `seen` which bytes it
// runs from.
Reply run_telling(SessionService& service, const std::filesystem::path& path,
                  const IdentityProgram& program, const std::filesystem::path& seen) {
  auto arguments = program.arguments;
  arguments.push_back(seen.string());
  return vault_post(
      service,
      {{"action", "run"}, {"command", path.string()}, {"args", arguments}, {"secrets", {"A"}}});
}

// A FIFO for a program to write into, open for reading before the program runs: its write wakes
// the test, and a program that never runs leaves it empty.
class Written {
 public:
  explicit Written(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) == 0) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
  }
  ~Written() {
    if (fd_ >= 0) ::close(fd_);
  }
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;

  // What the program wrote, once it has closed the FIFO, or "" after a minute.
  std::string wait() {
    std::string content;
    const auto give_up = steady_clock::now() + std::chrono::seconds(60);
    while (fd_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0) return "";
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return "";
      if (ready <= 0) continue;
      char buffer[256];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got > 0) {
        content.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        return content;  // the writer has closed it
      }
    }
    return content;
  }

 private:
  int fd_ = -1;
};

// What the descriptors of the keepers under `state_dir` lead to, for those that lead into one
// of `folders` or to a file in memory: the program a keeper started, or its copy, must not stay
// open in it.
std::vector<std::string> keeper_files_in(const std::filesystem::path& state_dir,
                                         const std::vector<std::filesystem::path>& folders) {
  const std::string keeper_words = std::filesystem::canonical(state_dir).string() + '\0' + "keeper";
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
    if (read_file(process.path() / "cmdline").find(keeper_words) == std::string::npos) continue;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ignored)) {
      auto target = std::filesystem::read_symlink(fd.path(), ignored).string();
      const bool in_folder = std::any_of(folders.begin(), folders.end(), [&](const auto& folder) {
        return target.starts_with(folder.string());
      });
      if (in_folder || target.starts_with("/memfd:")) found.push_back(target);
    }
  }
  return found;
}

// The same once the keepers have let go of the copies they launched: a keeper closes its copy once
// it has seen the program start, which on a busy machine may come after the program has run.
std::vector<std::string> keeper_files_left_in(const std::filesystem::path& state_dir,
                                              const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> found;
  poll_until(
      [&] {
        found = keeper_files_in(state_dir, folders);
        return found.empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
  return found;
}

bool put_secret(SessionService& service) {
  return vault_post(service, {{"action", "put"}, {"name", "A"}, {"value", "a"}}).status == 200;
}

// The hash that the audit's last release before its last record names, or "" when that record is
// not a release.
std::string hash_of_last_release(SessionService& service) {
  auto audit = list(service)["audit"];
  if (audit.size() < 2 || audit[audit.size() - 2]["action"] != "released_to_process_launch") {
    return "";
  }
  return audit[audit.size() - 2]["details"].value("sha256", "");
}

// Runs on a system that starts programs from files in memory, and on one that refuses to: there
// the copy that runs is a file without a name in the vault's own folder.
class OnEverySystem : public ::testing::TestWithParam<MemoryPrograms> {
 protected:
  void SetUp() override {
    if (GetParam() == MemoryPrograms::allowed) return;
    const std::string why = testing::why_memory_programs_cannot_be_refused();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  std::vector<std::string> launcher(const Home& home) const {
    return testing::with_memory_programs(GetParam(), home.launcher());
  }
  // Where a keeper could keep a program or its copy open.
  static std::vector<std::filesystem::path> copy_folders(const Home& home,
                                                         const PrivateDir& programs) {
    return {programs.path(), home.vault_file.parent_path()};
  }
};

// The path of a run's program swaps places with another program every 0.7 ms while runs go
// on: every session started runs the program whose hash the audit records, never the other.
TEST_P(OnEverySystem, AProgramSwappedAgainAndAgainNeverRunsInPlaceOfTheOneAudited) {
  constexpr int RUNS = 40;
  Home home;
  SessionService service({}, nullptr, launcher(home));
  ASSERT_TRUE(service.ready());
  ASSERT_TRUE(put_secret(service));
  PrivateDir dir;
  const auto program = dir.path() / "program", spare = dir.path() / "spare";
  std::map<std::string, std::string> name_of_hash;
  for (const auto& [path, name] : {std::pair{program, "one"}, std::pair{spare, "two"}}) {
    write_file(path, identity_program(name), 0700);
    name_of_hash[sha256_hex(identity_program(name))] = name;
  }
  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    while (swapping) {
      ::renameat2(AT_FDCWD, program.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  });
  int started = 0, other = 0;
  for (int run = 0; run < RUNS; ++run) {
    const auto seen = dir.path() / ("seen-" + std::to_string(run));
    Written written(seen);
    Reply reply = vault_post(service, {{"action", "run"},
                                       {"command", program.string()},
                                       {"args", {seen.string()}},
                                       {"secrets", {"A"}}});
    if (reply.status != 200) continue;
    ++started;
    auto audit = list(service)["audit"];
    ASSERT_GE(audit.size(), 2u);
    const auto& release = audit[audit.size() - 2];
    ASSERT_EQ(release["action"], "released_to_process_launch");
    EXPECT_EQ(release["details"]["executable"], program.string());
    std::string ran = written.wait();
    if (ran != name_of_hash[release["details"]["sha256"]]) ++other;
  }
  swapping = false;
  swapper.join();
  EXPECT_EQ(other, 0) << other << " of " << started << " sessions ran the other program";
  EXPECT_GT(started, RUNS / 2) << "too few runs started to tell";
  EXPECT_EQ(keeper_files_left_in(service.state_dir(), copy_folders(home, dir)),
            std::vector<std::string>{});
}

// A program's file rewritten in place (the same file, other bytes of the same length) every
// 0.7 ms while runs go on: every session started runs exactly the bytes whose hash the audit
// records, a script (which its interpreter reads after the start) and a binary alike.
TEST_P(OnEverySystem, AProgramRewrittenAgainAndAgainRunsOnlyTheBytesItsAuditNames) {
  // A run whose file changed while it was read is refused: runs are tried until enough started.
  // On a busy machine a copy often outlasts the pause between two rewrites, and most are refused.
  constexpr int STARTS = 20, TRIES = 300;
  const std::string shell = read_file(std::filesystem::canonical("/bin/sh"));
  ASSERT_FALSE(shell.empty());
  const auto programs = identity_programs(shell);
  Home home;
  SessionService service({}, nullptr, launcher(home));
  ASSERT_TRUE(service.ready());
  ASSERT_TRUE(put_secret(service));
  PrivateDir dir;
  for (const auto& program : programs) {
    SCOPED_TRACE(program.kind);
    const auto path = dir.path() / program.kind;
    const std::string versions[] = {program.content("one"), program.content("two")};
    write_file(path, versions[0], 0700);
    // Only the bytes that differ are written, each time through a descriptor of its own: a
    // binary that runs refuses a writer (ETXTBSY), and then the next turn tries again.
    const auto from = static_cast<std::size_t>(
        std::mismatch(versions[0].begin(), versions[0].end(), versions[1].begin()).first -
        versions[0].begin());
    std::atomic<bool> rewriting{true};
    std::thread rewriter([&] {
      for (std::size_t turn = 1; rewriting; ++turn) {
        const std::string& version = versions[turn % 2];
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
          ssize_t ignored =
              ::pwrite(fd, version.data() + from, version.size() - from, static_cast<off_t>(from));
          (void)ignored;
          ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(700));
      }
    });
    int started = 0, other = 0;
    std::string others;  // what each such run showed
    for (int run = 0; run < TRIES && started < STARTS; ++run) {
      const auto seen = dir.path() / (program.kind + "-seen-" + std::to_string(run));
      Written written(seen);
      Reply reply = run_telling(service, path, program, seen);
      if (reply.status != 200) continue;
      ++started;
      // Checked without an assertion that would leave the rewriter running.
      const std::string hashed = hash_of_last_release(service);
      const std::string output = written.wait();
      if (hashed.empty() || program.ran(output) != hashed) {
        ++other;
        others += "\n  run " + std::to_string(run) + ": audited " +
                  (hashed.empty() ? "no release last but one" : hashed) + ", the program wrote \"" +
                  output.substr(0, 100) + "\"";
      }
    }
    rewriting = false;
    rewriter.join();
    EXPECT_EQ(other, 0) << other << " of " << started << " sessions ran other bytes:" << others;
    EXPECT_EQ(started, STARTS) << "too few runs started to tell";
  }
  EXPECT_EQ(keeper_files_left_in(service.state_dir(), copy_folders(home, dir)),
            std::vector<std::string>{});
}

// The owner's account, for tests of what another program of that account can do: root looks
// into every process, so there the service and the program that attacks it run as this one.
constexpr uid_t OWNER = 65500;

// `path` and everything under it given to `account`.
void give_to(const std::filesystem::path& path, uid_t account) {
  ::lchown(path.c_str(), account, account);
  std::error_code ignored;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ignored)) {
    ::lchown(entry.path().c_str(), account, account);
  }
}

// Another program of the owner's account: a thread that has taken the account's identity (and
// with it lost root's right to look into every process) and, until it is dropped, looks through
// the descriptors of every process it may look into for a run's copy (a file in memory or in
// one of `folders`), makes it writable through the link and writes `bytes` at `offset` into it.
class CopyWriter {
 public:
  CopyWriter(uid_t account, std::vector<std::filesystem::path> folders, std::string bytes,
             off_t offset)
      : folders_(std::move(folders)), bytes_(std::move(bytes)), offset_(offset) {
    thread_ = std::thread([this, account] {
      // Only this thread takes the account's identity, not the whole test.
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
          ::syscall(SYS_setresgid, account, account, account) != 0 ||
          ::syscall(SYS_setresuid, account, account, account) != 0) {
        return;
      }
      became_account_ = true;
      while (running_) scan(account);
    });
  }
  ~CopyWriter() {
    running_ = false;
    thread_.join();
  }
  CopyWriter(const CopyWriter&) = delete;
  CopyWriter& operator=(const CopyWriter&) = delete;

  bool became_account() const { return became_account_; }
  int written() const { return written_; }

 private:
  void scan(uid_t account) {
    std::error_code ignored;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
      struct stat owner {};
      // The account's processes that it may look into: the others' entries are root's.
      if (::stat(process.path().c_str(), &owner) != 0 || owner.st_uid != account) continue;
      for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ignored)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ignored).string();
        const bool copy = target.starts_with("/memfd:") ||
                          std::any_of(folders_.begin(), folders_.end(), [&](const auto& folder) {
                            return target.starts_with(folder.string() + "/");
                          });
        if (copy) write_through(fd.path());
      }
    }
  }
  void write_through(const std::filesystem::path& link) {
    ::chmod(link.c_str(), 0700);
    const int fd = ::open(link.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::pwrite(fd, bytes_.data(), bytes_.size(), offset_) ==
        static_cast<ssize_t>(bytes_.size())) {
      ++written_;
    }
    ::close(fd);
  }

  std::vector<std::filesystem::path> folders_;
  std::string bytes_;
  off_t offset_;
  std::atomic<bool> running_{true}, became_account_{false};
  std::atomic<int> written_{0};
  std::thread thread_;
};

// The service, its keepers and their programs run as the owner's account, and so does another
// program that writes every run's copy it can reach through /proc while runs go on: no session
// runs bytes other than those its audit names, a binary or a script (which its interpreter reads
// after the start), and no copy is ever written, where the kernel starts programs from files in
// memory and where it refuses to.
TEST_P(OnEverySystem, AnotherProgramOfTheOwnersAccountWritesNoCopyThroughProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting the service as another account needs root";
  constexpr int STARTS = 20, TRIES = 60;
  const std::string shell = read_file(std::filesystem::canonical("/bin/sh"));
  ASSERT_FALSE(shell.empty());
  const auto programs = identity_programs(shell);
  Home home;
  give_to(home.root.path(), OWNER);
  PrivateDir dir;
  give_to(dir.path(), OWNER);
  const std::vector<std::string> as_owner = {"setpriv",
                                             "--reuid=" + std::to_string(OWNER),
                                             "--regid=" + std::to_string(OWNER),
                                             "--clear-groups",
                                             "--inh-caps=-all",
                                             "--bounding-set=-all"};
  auto words = as_owner;
  const auto home_words = home.launcher();
  words.insert(words.end(), home_words.begin(), home_words.end());
  SessionService service(
      {}, [](const std::filesystem::path& state_dir) { give_to(state_dir.parent_path(), OWNER); },
      testing::with_memory_programs(GetParam(), words));
  ASSERT_TRUE(service.ready()) << service.process().err();
  ASSERT_TRUE(put_secret(service));

  for (const auto& program : programs) {
    SCOPED_TRACE(program.kind);
    const auto path = dir.path() / program.kind;
    const std::string content = program.content("one");
    write_file(path, content, 0700);
    give_to(path, OWNER);
    CopyWriter writer(OWNER, {home.vault_file.parent_path()}, "two",
                      static_cast<off_t>(content.rfind("one")));
    int started = 0, other = 0;
    std::string others;
    for (int run = 0; run < TRIES && started < STARTS; ++run) {
      const auto seen = dir.path() / (program.kind + "-seen-" + std::to_string(run));
      Written written(seen);
      give_to(seen, OWNER);
      Reply reply = run_telling(service, path, program, seen);
      if (reply.status != 200) continue;
      ++started;
      const std::string hashed = hash_of_last_release(service);
      const std::string ran = program.ran(written.wait());
      if (hashed.empty() || ran != hashed) {
        ++other;
        others += "\n  run " + std::to_string(run) + ": audited " + hashed + ", ran " + ran;
      }
    }
    EXPECT_TRUE(writer.became_account());
    EXPECT_EQ(other, 0) << other << " of " << started << " sessions ran other bytes:" << others;
    EXPECT_EQ(writer.written(), 0) << "copies written through /proc";
    EXPECT_GT(started, STARTS / 2) << "too few runs started to tell";
  }
}

// A program of several megabytes, which is hashed on a second thread while it is copied: the
// session runs exactly the bytes whose hash the audit records, those of the program's file.
TEST_P(OnEverySystem, ALargeProgramRunsTheBytesItsAuditNames) {
  Home home;
  SessionService service({}, nullptr, launcher(home));
  ASSERT_TRUE(service.ready());
  ASSERT_TRUE(put_secret(service));
  PrivateDir dir;
  // The shell's own binary with bytes after its end, which nothing loads.
  std::string content = read_file(std::filesystem::canonical("/bin/sh"));
  ASSERT_FALSE(content.empty());
  for (std::uint32_t word = 1; content.size() < (5u << 20) + 12345; word *= 2654435761u) {
    content.append(reinterpret_cast<const char*>(&word), sizeof word);
  }
  const auto program = dir.path() / "large", seen = dir.path() / "seen";
  write_file(program, content, 0700);
  Written written(seen);
  Reply reply =
      vault_post(service, {{"action", "run"},
                           {"command", program.string()},
                           {"args", {"-c", "sha256sum < /proc/$$/exe > \"$0\"", seen.string()}},
                           {"secrets", {"A"}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto audit = list(service)["audit"];
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[audit.size() - 2]["details"]["sha256"], sha256_hex(content));
  EXPECT_EQ(written.wait().substr(0, 64), sha256_hex(content));
}

INSTANTIATE_TEST_SUITE_P(VaultLaunch, OnEverySystem,
                         ::testing::Values(MemoryPrograms::allowed, MemoryPrograms::refused),
                         [](const ::testing::TestParamInfo<MemoryPrograms>& setting) {
                           return setting.param == MemoryPrograms::allowed
                                      ? "MemoryProgramsAllowed"
                                      : "MemoryProgramsRefused";
                         });

// A program on a file system whose look-ups hang once the program has been read (its server
// stopped answering): the run launches it all the same, through what it read, and neither a
// list meanwhile nor the stop waits for the file system.
TEST(VaultLaunch, LookUpsThatHangAfterTheReadHoldUpNeitherTheRunNorAListNorTheStop) {
#ifndef QEL_APP_TEST_HOOKS
  GTEST_SKIP() << "holding a program's read needs a build with QEL_APP_TEST_HOOKS";
#else
  const auto prompt = std::chrono::seconds(20);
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
  Written written(seen);
  ASSERT_TRUE(running.send(run_request(service.process(), fs.program().string(), {seen.string()})));
  testing::ReadHold hold(fifo);
  ASSERT_TRUE(hold.wait_held());
  fs.stall_lookups();
  hold.release();
  Reply ran = running.read_reply(prompt);
  EXPECT_EQ(ran.status, 200) << ran.body;
  Reply listed = vault_post(service.process(), {{"action", "list"}}, prompt);
  EXPECT_EQ(listed.status, 200) << "a list waited for the file system";
  if (listed.status == 200) {
    EXPECT_EQ(json::parse(listed.body)["audit"].size(), records + 2);
  }
  if (ran.status == 200) {
    EXPECT_EQ(written.wait(), "hung");
  }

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
                             case Stall::slow_reads:
                               break;
                           }
                           return "Nothing";
                         });

}  // namespace
}  // namespace qel::desktop::vault
