// The tests routes on a real service with the fake test runner: a start, the child as it was
// started (arguments, seat, standard streams, descriptors), the lock, 409 while it runs, its
// run in the views, and the refusals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "desktop/e2e/tests/support/fake_vesk.h"
#include "desktop/sessions/tests/support/sessions_service.h"

namespace qel::desktop::e2e_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sessions_test::body_of;
using sessions_test::SessionService;
using testing::PrivateDir;
using testing::read_file;
using testing::write_file;

// Members are destroyed in reverse order, so the service object goes before the two directories it
// works in.
struct Started {
  PrivateDir home, bin;
  fs::path record;
  std::unique_ptr<SessionService> service;
};

// A service whose QEL_HOME holds the script "smoke", with the fake runner as QEL_VESK_BIN
// (or `program` when given) living `seconds`.
void start_service(Started& s, const std::string& seconds, const std::string& program = "") {
  fs::create_directories(s.home.path() / "e2e-tests");
  write_file(s.home.path() / "e2e-tests" / "smoke.e2e", "# Smoke\nopen https://x.example\n");
  // The record lies beside the program, outside QEL_HOME, so it does not mix with the files the
  // service looks at there.
  s.record = s.bin.path() / "record.json";
  const fs::path fake = write_fake_vesk(s.bin.path());
  ::setenv("QEL_HOME", s.home.path().c_str(), 1);
  ::setenv("QEL_VESK_BIN", program.empty() ? fake.c_str() : program.c_str(), 1);
  ::setenv("FAKE_VESK_RECORD", s.record.c_str(), 1);
  ::setenv("FAKE_VESK_SECONDS", seconds.c_str(), 1);
  ::setenv("QEL_SEAT", "someone-else", 1);
  // The variables must be set before the service is constructed, since the runner gets them
  // through it, and they are removed afterwards so that they do not leak into later tests.
  // QEL_SEAT gets a foreign value on purpose: the runner must see the service's own seat instead.
  s.service = std::make_unique<SessionService>();
  for (const char* name :
       {"QEL_HOME", "QEL_VESK_BIN", "FAKE_VESK_RECORD", "FAKE_VESK_SECONDS", "QEL_SEAT"}) {
    ::unsetenv(name);
  }
}

// Polls for up to 30 s. An exited process keeps its /proc entry until its parent has waited for
// it, so a missing entry shows both the exit and the reaping.
bool gone(int pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Reaped by the service: no zombie left behind.
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Follows one run from start to result, then starts a second one. The 60 s lifetime keeps the
// runner alive while the refusal and the running state are checked; the release file then ends it
// early.
TEST(TestsService, StartsTheRunnerOnceAndShowsItsRun) {
  Started s;
  start_service(s, "60");
  ASSERT_TRUE(s.service->ready()) << s.service->process().err();

  auto reply = s.service->post("/api/tests/smoke/run", "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"ok":true,"started":"smoke"})");
  json record = wait_record(s.record);
  ASSERT_TRUE(record.is_object());
  // The runner gets the script's full path, not the bare test name used in the route.
  EXPECT_EQ(record["args"],
            json::array({"test", (s.home.path() / "e2e-tests" / "smoke.e2e").string()}));
  // The service was started with "someone-else", so this shows that the seat is replaced and not
  // passed on.
  EXPECT_EQ(record["seat"], "tests");
  // An empty list means that the runner inherited no descriptor above 2, such as a socket of the
  // service.
  EXPECT_EQ(record["fds"], json::array());
  EXPECT_EQ(record["stdio"], json::array({"/dev/null", "/dev/null", "/dev/null"}));
  const int pid = record["pid"];
  // The lock file holds the runner's pid as plain digits with no newline.
  EXPECT_EQ(read_file(s.home.path() / "e2e" / ".smoke.running"), std::to_string(pid));

  reply = s.service->post("/api/tests/smoke/run", "");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, "smoke is already running");
  json runs = body_of(s.service->get("/api/tests/smoke"));
  EXPECT_EQ(runs["running"], true);
  // Asserted, not just expected, because the lines below index the first run.
  ASSERT_EQ(runs["runs"].size(), 1u);
  // The runner has not written result.json yet, and the view has a state of its own for that.
  EXPECT_EQ(runs["runs"][0]["state"], "running or stopped");
  EXPECT_EQ(runs["runs"][0]["steps"], json::array({{{"step", "open"}}}));

  // The runner checks for this file every 20 ms, then writes result.json and exits. Waiting for
  // the exit ensures that the result is complete before the views are read again.
  write_file(s.record.string() + ".release", "");
  ASSERT_TRUE(gone(pid));
  runs = body_of(s.service->get("/api/tests/smoke"));
  EXPECT_EQ(runs["running"], false);
  EXPECT_EQ(runs["runs"][0]["result"], json({{"passed", true}}));
  json list = body_of(s.service->get("/api/tests"));
  ASSERT_EQ(list["tests"].size(), 1u);
  // The text comes from the script's first line, "# Smoke", without the comment sign.
  EXPECT_EQ(list["tests"][0]["about"], "Smoke");
  EXPECT_EQ(list["tests"][0]["last"]["state"], "done");
  // The list leaves the steps out, while the view of a single test includes them.
  EXPECT_FALSE(list["tests"][0]["last"].contains("steps"));

  // Once the run has ended a new start succeeds and overwrites the lock.
  fs::remove(s.record);
  // With the old record removed, wait_record can only return the second runner's. The release file
  // still exists, so this run ends at once despite its 60 s.
  reply = s.service->post("/api/tests/smoke/run", "");
  EXPECT_EQ(reply.status, 200) << reply.body;
  record = wait_record(s.record);
  ASSERT_TRUE(record.is_object());
  // Must be the new pid; the first runner's would mean that the old lock was left in place.
  EXPECT_EQ(read_file(s.home.path() / "e2e" / ".smoke.running"), std::to_string(int(record["pid"])));
  EXPECT_TRUE(gone(record["pid"]));
}

// Covers a runner that cannot be started and names that lead to no test; no runner comes to life
// here, so the lifetime of 0 does not matter.
TEST(TestsService, Refusals) {
  Started s;
  start_service(s, "0", "/nonexistent/qel-vesk");
  ASSERT_TRUE(s.service->ready()) << s.service->process().err();
  auto reply = s.service->post("/api/tests/smoke/run", "");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "qel-vesk could not start: No such file or directory");
  // A failed start must leave no lock behind, although the directory for it has been created by
  // then.
  EXPECT_FALSE(fs::exists(s.home.path() / "e2e" / ".smoke.running"));
  EXPECT_TRUE(fs::is_directory(s.home.path() / "e2e"));

  // The dot and the 65 letters break the naming rule by character and by length; "nothere" is well
  // formed but has no script, which gives a different text.
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {{"a.b", "test name: letters, digits, - and _"},
               {std::string(65, 'a'), "test name: letters, digits, - and _"},
               {"nothere", "no test nothere"}};
  // Starting and viewing must refuse a name with the same status and text.
  for (const Case& c : cases) {
    reply = s.service->post("/api/tests/" + c.name + "/run", "");
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(reply.body, c.text);
    reply = s.service->get("/api/tests/" + c.name);
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(reply.body, c.text);
  }
}

}  // namespace
}  // namespace qel::desktop::e2e_test
