// `stop` ends the programs of a session as closing its terminal would, background jobs and
// double-forked children too, and reports a program that outlives its hangup instead of
// acknowledging the stop.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "session/tests/support/cli_run.h"
#include "session/tests/support/keeper_harness.h"

namespace qel::session::testing {
namespace {

// Pids of the live processes in the session, as `pgrep` sees them.
std::vector<pid_t> session_members(pid_t session) {
  std::string command = "pgrep -s " + std::to_string(session) + " -r R,S,D,T,t,I";
  std::vector<pid_t> pids;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    long pid = 0;
    while (std::fscanf(pipe, "%ld", &pid) == 1) pids.push_back(static_cast<pid_t>(pid));
    ::pclose(pipe);
  }
  return pids;
}

// Ends whatever of the session a test left running.
struct SessionKiller {
  pid_t session = 0;
  ~SessionKiller() {
    for (pid_t pid : session_members(session)) ::kill(pid, SIGKILL);
  }
};

pid_t program_of(const Keeper& keeper) {
  auto status = as<protocol::response::Status>(keeper.call(protocol::op::Status{}));
  return status && status->pid ? static_cast<pid_t>(*status->pid) : 0;
}

TEST(Stop, EndsTheSessionsBackgroundJobsAndDoubleForkedChildren) {
  TempDir dir;
  Keeper keeper(dir.path(),
                KeeperSpec({"/bin/bash", "-c",
                            "set -m; sleep 7771 & (sleep 7772 &); (sh -c 'sleep 7773 &' &); "
                            "echo ready; wait"}));
  keeper.read_until("ready");
  SessionKiller killer{program_of(keeper)};
  ASSERT_GT(killer.session, 0);
  // The program and three sleeps, once every fork has run; with job control on, each job has a
  // process group of its own, which a hangup of the terminal alone would not reach.
  for (int i = 0; i < 500 && session_members(killer.session).size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(session_members(killer.session).size(), 4u);

  CliRun stop = run_cli({"--state-dir", keeper.state_dir(), "stop", keeper.id()});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "{\"type\":\"ack\",\"duplicate\":false}\n");
  EXPECT_EQ(session_members(killer.session), std::vector<pid_t>{});
  EXPECT_FALSE(exists(keeper.socket()));
}

TEST(Stop, AProgramThatIgnoresTheHangupIsReportedNotAcknowledged) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/bash", "-c",
                                        "trap '' HUP; echo ready; while :; do sleep 1; done"}));
  keeper.read_until("ready");
  SessionKiller killer{program_of(keeper)};
  ASSERT_GT(killer.session, 0);

  CliRun stop = run_cli({"--state-dir", keeper.state_dir(), "stop", keeper.id()});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "");
  EXPECT_TRUE(
      stop.err.starts_with("Error: Stop requested but process exit not confirmed\n\n"
                           "Caused by:\n    still running: "))
      << stop.err;
  EXPECT_NE(stop.err.find(std::to_string(killer.session) + " bash"), std::string::npos) << stop.err;
  EXPECT_FALSE(session_members(killer.session).empty());
}

}  // namespace
}  // namespace qel::session::testing
