// The end-to-end tests view in process: the catalogue's summaries, the runs of a test, the
// running check of the lock, and the refusals of the runs and start operations.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/e2e/tests/support/fake_vesk.h"
#include "desktop/e2e/tests_view.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::e2e_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PrivateDir;
using testing::write_file;

// Works on its own PrivateDir: gtest builds a new fixture object for each test, so scripts and
// runs of one test do not show up in another. The helpers write where list_in and runs_of look.
class TestsView : public ::testing::Test {
 protected:
  void script(const std::string& name, const std::string& content) {
    fs::create_directories(home.path() / "e2e-tests");
    write_file(home.path() / "e2e-tests" / name, content);
  }
  // An empty `result` or `steps` writes no file, which is how a run without result.json is set up;
  // run_view reports such a run as "running or stopped".
  fs::path run(const std::string& name, const std::string& result = "",
               const std::string& steps = "") {
    fs::path dir = home.path() / "e2e" / name;
    fs::create_directories(dir);
    if (!result.empty()) write_file(dir / "result.json", result);
    if (!steps.empty()) write_file(dir / "steps.jsonl", steps);
    return dir;
  }
  PrivateDir home;
};

TEST_F(TestsView, CatalogueSummarisesEachScript) {
  // No e2e-tests directory exists yet, and list_in answers with an empty array instead of an
  // error.
  EXPECT_EQ(tests_view::list_in(home.path()),
            json({{"dir", (home.path() / "e2e-tests").string()}, {"tests", json::array()}}));

  // Three lines count as steps (open, click, expect). The blank line and both comments do not, and
  // the first comment becomes `about` with its trailing spaces trimmed.
  script("checkout.e2e",
         "# Buy one thing  \n\n   # indented comment\nopen https://shop.example\n"
         "  click Buy\nexpect Thanks\n");
  // The first line does not start with "app " because its fourth character is "l"; the indented
  // second line does, and makes the lane native.
  script("native.e2e", "application start\n   app launch Mail\n");
  // This script and the next two stay out of the list: a space is not allowed in a name, .txt is
  // the wrong extension, and 65 characters exceed the limit of 64.
  script("with space.e2e", "open x\n");
  script("notes.txt", "open x\n");
  script(std::string(65, 'n') + ".e2e", "open x\n");
  script("bad-utf8.e2e", "# \xff\nopen x\n");
  write_file(home.path() / "e2e-tests" / "native.memory.json", "{}");
  run("checkout-100", R"({"passed":false})");
  run("checkout-200");

  json list = tests_view::list_in(home.path());
  ASSERT_EQ(list["tests"].size(), 3u) << list.dump();
  EXPECT_EQ(list["tests"][0]["name"], "bad-utf8");
  EXPECT_EQ(list["tests"][0]["steps"], 0);  // not text: an empty script
  EXPECT_EQ(list["tests"][1],
            json({{"name", "checkout"},
                  {"about", "Buy one thing"},
                  {"steps", 3},
                  {"lane", "browser"},
                  {"memory", false},
                  {"running", false},
                  {"last", {{"started", 200}, {"result", nullptr},
                            {"state", "running or stopped"}}}}));
  EXPECT_EQ(list["tests"][2]["lane"], "native");
  EXPECT_EQ(list["tests"][2]["memory"], true);
  EXPECT_EQ(list["tests"][2]["about"], "");
  EXPECT_EQ(list["tests"][2]["last"], nullptr);
  // nlohmann::json keeps object keys sorted, so "dir" is written before "tests".
  EXPECT_EQ(list.dump().substr(0, 7), "{\"dir\":");
}

TEST_F(TestsView, RunsAreTheTestsOwnNewestFirstWithSteps) {
  script("checkout.e2e", "open x\n");
  script("checkout-flow.e2e", "open x\n");
  // The middle line does not parse and is dropped by itself; the steps on either side of it
  // survive.
  run("checkout-300", R"({"passed":true})", "{\"n\":1}\nnot json\n{\"n\":2}\n");
  run("checkout-1000");
  // After the prefix "checkout-" this leaves "abc", and the next one "flow-300". Neither is a
  // whole number, so neither is a run of checkout.
  run("checkout-abc");
  run("checkout-flow-300");
  // Adds the starts 10 to 19, which makes 12 runs together with 300 and 1000.
  for (int i = 0; i < 10; ++i) run("checkout-" + std::to_string(10 + i));

  auto paths = tests_view::runs_of(home.path(), "checkout");
  ASSERT_EQ(paths.size(), 12u);
  // The order is numeric: compared as text, "300" would come before "1000".
  EXPECT_EQ(paths[0].filename(), "checkout-1000");
  EXPECT_EQ(paths[1].filename(), "checkout-300");
  EXPECT_EQ(tests_view::runs_of(home.path(), "checkout-flow").size(), 1u);

  auto runs = tests_view::runs_in(home.path(), "checkout");
  ASSERT_TRUE(runs) << runs.message();
  EXPECT_EQ((*runs)["name"], "checkout");
  EXPECT_EQ((*runs)["running"], false);
  ASSERT_EQ((*runs)["runs"].size(), 10u);
  EXPECT_EQ((*runs)["runs"][0],
            json({{"started", 1000}, {"result", nullptr}, {"state", "running or stopped"},
                  {"steps", json::array()}}));
  EXPECT_EQ((*runs)["runs"][1],
            json({{"started", 300}, {"result", {{"passed", true}}}, {"state", "done"},
                  {"steps", json::array({{{"n", 1}}, {{"n", 2}}})}}));
  // The ten shown are 1000, 300 and then 19 down to 12; 11 and 10 are cut off.
  EXPECT_EQ((*runs)["runs"][9]["started"], 12);

  // One name is too long, one has a forbidden character and one is empty. The name is checked
  // before the script is looked up, so the message is not "no test".
  for (const std::string& name : {std::string(65, 'a'), std::string("a.b"), std::string("")}) {
    EXPECT_EQ(tests_view::runs_in(home.path(), name).message(),
              "test name: letters, digits, - and _");
    EXPECT_EQ(tests_view::start_in(home.path(), name).message(),
              "test name: letters, digits, - and _");
  }
  EXPECT_EQ(tests_view::runs_in(home.path(), "missing").message(), "no test missing");
  EXPECT_EQ(tests_view::start_in(home.path(), "missing").message(), "no test missing");
}

TEST_F(TestsView, OnlyALivePidAboveZeroIsRunning) {
  fs::create_directories(home.path() / "e2e");
  const fs::path lock = tests_view::lock(home.path(), "t");
  EXPECT_EQ(lock, home.path() / "e2e" / ".t.running");
  EXPECT_FALSE(tests_view::running(home.path(), "t"));
  // The child sleeps in pause() so that its pid stays alive until the test kills it.
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Surrounding white space is accepted, while zero, a negative number, a value too large for 32
  // bits and trailing letters are refused.
  struct Case {
    std::string content;
    bool running;
  } cases[] = {
      {std::to_string(::getpid()), true},  // any live process of the user counts
      {" " + std::to_string(child) + "\n", true},
      {"0", false},
      {"-1", false},
      {"99999999999", false},
      {"12x", false},
  };
  for (const Case& c : cases) {
    write_file(lock, c.content);
    EXPECT_EQ(tests_view::running(home.path(), "t"), c.running) << c.content;
  }
  write_file(lock, std::to_string(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child had to be reaped first: a killed but unreaped process still answers signal 0 and
  // would count as running.
  EXPECT_FALSE(tests_view::running(home.path(), "t"));
}

TEST_F(TestsView, StartRefusesAMissingProgramWithoutALock) {
  script("t.e2e", "open x\n");
  ::setenv("QEL_VESK_BIN", (home.path() / "no-such-program").c_str(), 1);
  // The spawn fails before start_in opens the lock file, so no lock appears.
  auto started = tests_view::start_in(home.path(), "t");
  EXPECT_EQ(started.message(), "qel-vesk could not start: No such file or directory");
  EXPECT_FALSE(fs::exists(tests_view::lock(home.path(), "t")));

  // A bare name is looked up on PATH.
  PrivateDir bin;
  write_fake_vesk(bin.path());
  // The environment belongs to the whole process, so PATH is saved here and put back after the
  // check.
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  ::setenv("QEL_VESK_BIN", "qel-vesk", 1);
  EXPECT_EQ(tests_view::program(), bin.path() / "qel-vesk");
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("QEL_VESK_BIN");
  const std::string user_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", "/home/someone", 1);
  // With QEL_VESK_BIN unset, program falls back to the path under HOME.
  EXPECT_EQ(tests_view::program(), "/home/someone/.local/bin/qel-vesk");
  ::setenv("HOME", user_home.c_str(), 1);
}

}  // namespace
}  // namespace qel::desktop::e2e_test
