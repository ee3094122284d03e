// The command line run as a user would: sessions created with `new`, read, listed and stopped
// in a private state directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "session/tests/support/cli_run.h"
#include "session/unix_socket.h"

namespace qel::session::testing {
namespace {

// The path is examined with lstat, so a symbolic link would report its own mode and not its
// target's. The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits, so a comparison
// with 0600 also proves that none of those is set. When lstat fails the expectation is recorded
// and the zeroed struct gives 0.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A socket file that nobody listens on any more, as a keeper killed with the machine leaves.
void leave_stale_socket(const std::string& path) {
  // The listener lives only until this function returns. Its descriptor is closed then while the
  // name stays in the directory, and a connect to it is refused.
  auto listener = listen_unix(path);
  // ASSERT leaves this helper only, not the test that called it, which goes on without the socket
  // file.
  ASSERT_TRUE(listener) << listener.message();
}

// Polls every 10 ms for up to 60 s. The answer comes from a fresh look after the loop, so a file
// removed just as time runs out still counts as gone.
bool wait_gone(const std::string& path) {
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       exists(path) && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !exists(path);
}

TEST(CliSession, NewStartsADetachedKeeperWhoseOutputReadShows) {
  SessionDir dir;
  std::string id = dir.create({"/bin/echo", "hi"});
  // The id becomes part of file names and of the expected JSON below, so its alphabet is checked
  // before it is used.
  ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

  // The program writes "hi\n", and the terminal it runs on turns the newline into a carriage
  // return and a newline, hence four bytes and not three.
  EXPECT_EQ(dir.read_until(id, "hi\r\n"), "hi\r\n");
  CliRun read = dir.run({"read", id});
  EXPECT_EQ(read.status, 0) << read.err;
  // The output is given as byte values: 104 and 105 are "hi", 13 and 10 the line end. Four bytes
  // from position 0 make "next" 4, the position a following read would pass to --after.
  EXPECT_EQ(read.out,
            "{\"type\":\"output\",\"start\":0,\"next\":4,\"gap\":false,"
            "\"data\":[104,105,13,10],\"exited\":true}\n");
  // Position 3 skips the bytes at 0, 1 and 2, so the final newline, 10, is all that is left.
  CliRun after = dir.run({"read", id, "--after", "3"});
  EXPECT_NE(after.out.find("\"data\":[10]"), std::string::npos) << after.out;

  std::string recipe = read_file(dir.file(id + ".recipe.json"));
  // The recipe is compared as text up to the start time, the one value that cannot be known
  // beforehand. This fixes the order of the keys too, and a null "cwd" when --cwd was not given.
  std::string expected = "{\"command\":[\"/bin/echo\",\"hi\"],\"cwd\":null,\"id\":\"" + id +
                         "\",\"schema\":\"qel.session.recipe.v1\",\"started_unix\":";
  ASSERT_TRUE(recipe.starts_with(expected)) << recipe;
  std::string seconds = recipe.substr(expected.size());
  EXPECT_TRUE(seconds.ends_with("}")) << recipe;
  // The remaining text is a number followed by "}", and stoull stops at the brace. The lower bound
  // tells seconds since 1970 from a zero or a time since boot.
  EXPECT_GT(std::stoull(seconds), 1'600'000'000u) << recipe;
  EXPECT_EQ(mode_of(dir.file(id + ".recipe.json")), 0600u);
  EXPECT_EQ(mode_of(dir.file(id + ".log")), 0600u);
  EXPECT_FALSE(exists(dir.file(id + ".recipe.json.tmp")));

  // The keeper is alone in a session of its own, with no descriptor of ours.
  auto keepers = keepers_of(dir.path());
  ASSERT_EQ(keepers.size(), 1u);
  // A process whose session id equals its own pid leads that session, so it is detached from the
  // session the test runs in.
  EXPECT_EQ(::getsid(keepers[0]), keepers[0]);
  std::error_code ignored;
  std::vector<std::string> descriptors;
  for (auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(keepers[0]) + "/fd", ignored)) {
    descriptors.push_back(std::filesystem::read_symlink(entry.path(), ignored).string());
  }
  for (const auto& target : descriptors) {
    // Each descriptor has to be one of the kinds listed. A pipe shows as "pipe:[...]" and matches
    // none of them, so an inherited pipe end that would keep a reader waiting for end of file
    // fails here.
    EXPECT_TRUE(target == "/dev/null" || target.find(dir.path()) != std::string::npos ||
                target.starts_with("socket:") || target == "/dev/ptmx" ||
                target.starts_with("anon_inode:"))
        << target;
  }
}

TEST(CliSession, TheCwdIsKeptAsGivenAndTheKeeperGetsTheResolvedStateDirectory) {
  SessionDir dir;
  TempDir work;
  std::string link = work.path() + "/link";
  // The link makes the given path and the real directory differ, so the two checks below can tell
  // which of them was used.
  ASSERT_EQ(::symlink("/tmp", link.c_str()), 0);
  CliRun made = run_cli({"new", "--cwd", link, "--state-dir", dir.path(), "--", "/bin/pwd"});
  ASSERT_EQ(made.status, 0) << made.err;
  // `new` prints the 32 characters of the id and a newline; the cut drops the newline.
  std::string id = made.out.substr(0, 32);
  EXPECT_NE(read_file(dir.file(id + ".recipe.json")).find("\"cwd\":\"" + link + "\""),
            std::string::npos);
  // /bin/pwd prints the directory with links resolved, so "/tmp" shows that the program really
  // started behind the link, while the recipe keeps the link's own path.
  EXPECT_NE(dir.read_until(id, "/tmp\r\n").find("/tmp\r\n"), std::string::npos);
}

TEST(CliSession, StateDirAfterTheSubcommandCountsButAfterTheSeparatorIsACommandWord) {
  SessionDir dir;
  CliRun made = run_cli({"new", "--state-dir", dir.path(), "--", "/bin/echo", "--state-dir"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string id = made.out.substr(0, 32);
  // echo prints its argument back, which proves that the second --state-dir reached the program as
  // a plain word and was not taken as an option.
  EXPECT_EQ(dir.read_until(id, "--state-dir\r\n"), "--state-dir\r\n");
  CliRun status = run_cli({"status", id, "--state-dir", dir.path()});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"session\":\"" + id + "\""), std::string::npos);
}

TEST(CliSession, ListShowsLiveSessionsAndReportsUnreachableOnesWithoutFailing) {
  SessionDir dir;
  std::string id = dir.create({"/bin/sleep", "30"});
  // Three kinds of entry surround the live session: a valid id whose socket refuses connections, a
  // .sock file whose name is no id, and a file with another ending.
  std::string stale = random_id();
  leave_stale_socket(dir.file(stale + ".sock"));
  leave_stale_socket(dir.file("not-a-session.sock"));
  // If open fails, close(-1) fails as well, so this one assertion covers both calls.
  ASSERT_EQ(::close(::open(dir.file("other.socket").c_str(), O_CREAT | O_WRONLY, 0600)), 0);

  CliRun list = dir.run({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("{\"type\":\"status\",\"version\":1,\"session\":\"" + id + "\""),
            std::string::npos)
      << list.out;
  // One newline means one status line: the unreachable entries are reported on standard error and
  // must not mix into the output a script would parse.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1) << list.out;
  EXPECT_NE(list.err.find("unreachable keeper " + stale + ": Connection refused\n"),
            std::string::npos)
      << list.err;
  EXPECT_NE(list.err.find("unreachable keeper not-a-session: invalid session ID\n"),
            std::string::npos)
      << list.err;
  // The socket of a keeper that has gone is removed once it has been reported; a name that is
  // no session id is left alone.
  EXPECT_FALSE(exists(dir.file(stale + ".sock")));
  EXPECT_TRUE(exists(dir.file("not-a-session.sock")));
  // The first run removed the stale socket, so a second one has nothing left to report about that
  // id.
  CliRun again = dir.run({"list"});
  EXPECT_EQ(again.err.find(stale), std::string::npos) << again.err;
}

TEST(CliSession, ListRemovesTheSocketOfAKilledKeeperOnlyOnceNoKeeperOfItLives) {
  TempDir dir;
  Keeper killed(dir.path(), KeeperSpec({"/bin/cat"}));
  // SIGKILL gives the keeper no chance to clean up, so its socket file stays behind for `list` to
  // find.
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  ASSERT_TRUE(killed.wait_exit(std::chrono::seconds(60)));
  ASSERT_TRUE(exists(killed.socket()));

  // A keeper of this id that does not listen yet, as one that is starting.
  std::string starting = random_id();
  leave_stale_socket(dir.path() + "/" + starting + ".sock");
  // The child is a shell handed "keeper" and the id as extra arguments. That puts both words on
  // its command line although it serves no socket.
  pid_t keeper_like = ::fork();
  if (keeper_like == 0) {
    ::execl("/bin/sh", "sh", "-c", "sleep 60", "keeper", starting.c_str(), nullptr);
    ::_exit(127);
  }
  // Its command line shows once it has run exec.
  for (int i = 0; i < 500; ++i) {
    // Between fork and exec the child still shows the test's own command line. Running `list` in
    // that gap would find no process for the id and make the result depend on timing, so the loop
    // waits up to 500 times 10 ms, about 5 s.
    std::ifstream cmdline("/proc/" + std::to_string(keeper_like) + "/cmdline");
    // Arguments in /proc are separated by NUL bytes, so the file is read whole into a string,
    // which can be searched past them.
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find(starting) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  CliRun list = run_cli({"--state-dir", dir.path(), "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.err.find("unreachable keeper " + killed.id() + ": Connection refused\n"),
            std::string::npos)
      << list.err;
  // Both sockets refuse connections, and a live process naming the id is what sets them apart.
  // Removing a socket on refusal alone would take the address away from a keeper that is just
  // about to listen.
  EXPECT_FALSE(exists(killed.socket()));
  EXPECT_TRUE(exists(dir.path() + "/" + starting + ".sock"));
  ::kill(keeper_like, SIGKILL);
  ::waitpid(keeper_like, nullptr, 0);
}

TEST(CliSession, ListOnAFreshMachineCreatesTheDirectoryAndListsNothing) {
  TempDir parent;
  // The parent exists and only the last component is missing, which is the case `list` may create
  // by itself.
  std::string fresh = parent.path() + "/state";
  CliRun list = run_cli({"--state-dir", fresh, "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(mode_of(fresh), 0700u);
}

TEST(CliSession, StopAnswersAckAndTheKeeperGoes) {
  SessionDir dir;
  std::string id = dir.create({"/bin/sleep", "30"});
  CliRun stop = dir.run({"stop", id});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "{\"type\":\"ack\",\"duplicate\":false}\n");
  // The ack can arrive before the keeper has finished, so both the socket file and the process are
  // waited for and not checked at once.
  EXPECT_TRUE(wait_gone(dir.file(id + ".sock")));
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !keepers_of(dir.path()).empty() && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(keepers_of(dir.path()).empty());
}

TEST(CliSession, NewWithTheIdOfARunningSessionLeavesItAlone) {
  SessionDir dir;
  std::string id = dir.create({"/bin/sleep", "30"});
  std::string recipe = read_file(dir.file(id + ".recipe.json"));
  CliRun again = dir.run({"new", "--id", id, "--", "/bin/echo", "other"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: session " + id + " is running\n");
  // An unchanged recipe and a single keeper show that the refusal came before anything was written
  // or started.
  EXPECT_EQ(read_file(dir.file(id + ".recipe.json")), recipe);
  EXPECT_EQ(keepers_of(dir.path()).size(), 1u);
}

// A keeper that holds its socket but does not answer (busy, wedged, at its connection limit)
// fails the status call; its socket must not be taken for a stale one.
TEST(CliSession, NewWithTheIdOfAnUnansweringKeeperRemovesNothing) {
  SessionDir dir;
  std::string id = random_id();
  // The listener stays open for the whole test but accepts nothing. The kernel still completes a
  // connect into its backlog, so `new` gets a connection and no answer, unlike the refusal a stale
  // socket gives.
  auto listener = listen_unix(dir.file(id + ".sock"));
  ASSERT_TRUE(listener) << listener.message();
  CliRun again = dir.run({"new", "--id", id, "--", "/bin/echo", "hi"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: session " + id + " is running\n");
  EXPECT_TRUE(exists(dir.file(id + ".sock")));
  EXPECT_FALSE(exists(dir.file(id + ".recipe.json")));
  EXPECT_TRUE(keepers_of(dir.path()).empty());
}

TEST(CliSession, NewWithTheIdOfADeadKeeperReplacesItsSocketAndRecipeAndAppendsToItsLog) {
  // Each round starts in a new directory with another kind of entry on the socket's name, as all
  // three have to give way to a new keeper.
  for (const char* leftover : {"socket", "file", "dangling link"}) {
    SCOPED_TRACE(leftover);
    SessionDir dir;
    // The id mixes upper and lower case to show that both are accepted and that `new` prints it
    // back unchanged.
    std::string id = "0123456789ABCDEF0123456789abcdef";
    std::string socket = dir.file(id + ".sock");
    if (std::string(leftover) == "socket") leave_stale_socket(socket);
    if (std::string(leftover) == "file") {
      ASSERT_EQ(::close(::open(socket.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    }
    if (std::string(leftover) == "dangling link") {
      // The target does not exist, so a check that follows links would see nothing although the
      // name is taken and a bind to it would fail.
      ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), socket.c_str()), 0);
    }
    {
      // The inner block closes both streams, which writes their text to disk before `new` runs.
      std::ofstream log(dir.file(id + ".log"));
      log << "earlier\n";
      std::ofstream recipe(dir.file(id + ".recipe.json"));
      recipe << "{\"extra\":1}";
    }
    CliRun made = dir.run({"new", "--id", id, "--", "/bin/echo", "back"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, id + "\n");
    EXPECT_EQ(dir.read_until(id, "back\r\n"), "back\r\n");
    // Exact equality covers two things: the old log is not truncated, and a successful start adds
    // nothing to it.
    EXPECT_EQ(read_file(dir.file(id + ".log")), "earlier\n");
    EXPECT_EQ(read_file(dir.file(id + ".recipe.json")).find("extra"), std::string::npos);
  }
}

TEST(CliSession, AProgramThatCannotStartFailsNewAndNamesTheLog) {
  SessionDir dir;
  CliRun made = dir.run({"new", "--", "/no/such/program"});
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.out, "");
  std::string log = dir.path() + "/";
  std::string prefix = "Error: keeper exited with status 1; inspect " + log;
  ASSERT_TRUE(made.err.starts_with(prefix) && made.err.ends_with(".log\n")) << made.err;
  // The prefix ends with the directory, so the path starts at prefix.size() - log.size(), and the
  // 1 drops the final newline. With the directory "/tmp/x/" the prefix is 51 long and the
  // directory 7, so the path starts at 44, right after "inspect ".
  log = made.err.substr(prefix.size() - log.size(),
                        made.err.size() - 1 - (prefix.size() - log.size()));
  EXPECT_NE(read_file(log).find("Error: "), std::string::npos) << log;
}

// One row of the table below. Status 2 marks a usage error, whose text must also point to --help;
// status 1 marks the other refusals.
struct Refusal {
  std::vector<std::string> arguments;  // after --state-dir <dir>
  int status;
  std::string err;  // the whole of standard error, or its start for usage errors
};

TEST(CliSession, RefusalsPrintTheirTextWithTheirStatus) {
  SessionDir dir;
  std::string id = random_id();
  std::string node = "qel:node:v1:" + std::string(63, 'a');
  // Some rows sit right at a limit: id + "0" has 33 characters, and 18446744073709551616 is 2^64,
  // one more than an unsigned 64-bit number holds. No keeper was ever started for `id`, so `stop`
  // and `status` fail on the missing socket.
  std::vector<Refusal> refusals = {
      {{"new", "--id", "xyz", "--", "sh"}, 1, "Error: a session id is 32 hex characters\n"},
      {{"new", "--cwd", "relative", "--", "sh"},
       1,
       "Error: --cwd must be an existing absolute directory\n"},
      {{"new", "--cwd", "/no/such/dir", "--", "sh"},
       1,
       "Error: --cwd must be an existing absolute directory\n"},
      {{"new", "--cwd", "/etc/passwd", "--", "sh"},
       1,
       "Error: --cwd must be an existing absolute directory\n"},
      {{"status", "abc"}, 1, "Error: invalid session ID\n"},
      {{"read", id + "0"}, 1, "Error: invalid session ID\n"},
      {{"stop", id}, 1, "Error: No such file or directory\n"},
      {{"status", id}, 1, "Error: No such file or directory\n"},
      {{"handoff", id, "--node-id", node, "--qr", dir.file("qr.svg")},
       1,
       "Error: invalid node identity\n"},
      {{"attach", id, "--handoff-file", dir.file("missing")},
       1,
       "Error: No such file or directory\n"},
      {{"new", "sh"},
       2,
       "The following argument was not expected: sh (the program to start and its arguments "
       "go after --, as in: qel-terminal new -- bash -l)\n"},
      {{"new", "--id", id, "bash", "-l"}, 2, "The following arguments were not expected"},
      {{"new", "--"}, 2, "COMMAND after -- is required\n"},
      {{"new", "--id", id}, 2, "COMMAND after -- is required\n"},
      {{"keeper", id}, 2, "COMMAND after -- is required\n"},
      {{"attach", id, "--takeover", "--handoff-file", "x"}, 2, "--takeover excludes"},
      {{"read", id, "--after", "-1"}, 2, "--after: not an unsigned 64-bit number: -1\n"},
      {{"read", id, "--after", "18446744073709551616"}, 2, "--after: not an unsigned"},
      {{"status"}, 2, "ID is required\n"},
      {{"handoff", id, "--qr", "x"}, 2, "--node-id is required\n"},
      {{"frobnicate"}, 2, "The following argument was not expected: frobnicate\n"},
      {{"list", "-h"}, 2, "The following argument was not expected: -h\n"},
      {{}, 2, "A subcommand is required\n"},
      {{"status", "\xff"}, 2, "ID: not valid UTF-8 text\n"},
  };
  for (const auto& refusal : refusals) {
    std::string shown;
    for (const auto& word : refusal.arguments) shown += word + " ";
    SCOPED_TRACE(shown);
    // The state directory is always passed, so the row without words tests an option with no
    // subcommand, not an empty command line.
    CliRun run = dir.run(refusal.arguments);
    EXPECT_EQ(run.status, refusal.status);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(refusal.err)) << run.err;
    if (refusal.status == 2) {
      EXPECT_NE(run.err.find("Run with --help for more information."), std::string::npos);
    }
  }
  // The refused handoff must not leave a QR file behind.
  EXPECT_FALSE(exists(dir.file("qr.svg")));
}

TEST(CliSession, AnUnsafeStateDirectoryIsRefusedForEverySubcommand) {
  TempDir parent;
  std::string open_dir = parent.path() + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // mkdir's mode is cut down by the umask, so chmod is what makes the mode exactly 0755.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  for (std::vector<std::string> command : {std::vector<std::string>{"list"},
                                           {"new", "--", "/bin/echo"},
                                           {"keeper", random_id(), "--", "/bin/echo"}}) {
    std::vector<std::string> arguments = {"--state-dir", open_dir};
    arguments.insert(arguments.end(), command.begin(), command.end());
    CliRun run = run_cli(arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "Error: state directory must be a real directory owned by you with mode 0700\n");
  }
  // Here "a" is missing as well. Only the last component may be created, so this fails where a
  // fresh directory under an existing parent succeeds.
  CliRun missing = run_cli({"--state-dir", parent.path() + "/a/b", "list"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: create state directory (parent must exist)\n\nCaused by:\n"
            "    No such file or directory\n");
}

TEST(CliSession, HelpAndVersionPrintOnStandardOutput) {
  // Without any argument the usage text goes to standard error with status 2, while a requested
  // --help goes to standard output with status 0.
  CliRun empty = run_cli({});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.out, "");
  EXPECT_NE(empty.err.find("Usage: qel-terminal"), std::string::npos) << empty.err;

  CliRun version = run_cli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qel-terminal 0.1.0-dev\n");

  CliRun help = run_cli({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* text :
       {"Persistent local terminal sessions. Early runtime foundation.", "--state-dir STATE_DIR",
        "Start a detached PTY session; prints its ID",
        "List reachable sessions (including exited sessions until stopped)",
        "Inspect a live keeper",
        "Fetch bounded output as JSON, without executing terminal escape sequences",
        "Interact with a session. Ctrl-] detaches. Current client replays bytes, not a full "
        "screen snapshot",
        "Offer a two-minute handoff QR for a device already paired to this host",
        "Terminate a session keeper and its direct child"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  // The subcommand exists but is not listed. The search includes the line start and indent because
  // the word itself occurs in other descriptions, such as "Inspect a live keeper".
  EXPECT_EQ(help.out.find("\n  keeper"), std::string::npos) << help.out;
  // Help has no short form, in line with `list -h` being refused as an unexpected argument.
  EXPECT_EQ(help.out.find("-h,"), std::string::npos) << help.out;

  CliRun new_help = run_cli({"new", "--help"});
  EXPECT_EQ(new_help.status, 0);
  for (const char* text :
       {"Usage: qel-terminal new [OPTIONS] -- COMMAND...", "--id ID", "--cwd CWD",
        "Start it under this ID (a session coming back after a restart keeps its tab). Refused "
        "while a keeper answers on it; a socket left by a keeper that died with the machine is "
        "removed first",
        "The directory the command starts in"}) {
    EXPECT_NE(new_help.out.find(text), std::string::npos) << text << "\n" << new_help.out;
  }
  // Every option says what it is for.
  EXPECT_NE(help.out.find("--state-dir STATE_DIR       The folder of the session sockets"),
            std::string::npos)
      << help.out;
  CliRun read_help = run_cli({"read", "--help"});
  EXPECT_NE(read_help.out.find("--after AFTER               Output position to read from"),
            std::string::npos)
      << read_help.out;
  for (const char* sub : {"attach", "handoff"}) {
    CliRun sub_help = run_cli({sub, "--help"});
    EXPECT_NE(sub_help.out.find("--takeover"), std::string::npos);
    EXPECT_NE(sub_help.out.find("Take control even while another client holds it"),
              std::string::npos)
        << sub_help.out;
  }
  // `new` has its own checks above, and `keeper` is left out of this list as it is out of the
  // help.
  for (const char* sub : {"list", "status", "read", "attach", "handoff", "stop"}) {
    CliRun sub_help = run_cli({sub, "--help"});
    EXPECT_EQ(sub_help.status, 0);
    EXPECT_NE(sub_help.out.find(std::string("Usage: qel-terminal ") + sub), std::string::npos)
        << sub_help.out;
  }
}

}  // namespace
}  // namespace qel::session::testing
