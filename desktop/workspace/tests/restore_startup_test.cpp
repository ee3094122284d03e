// The restore at start-up with the real session host: the local tabs whose keepers are gone
// come back under their ids from their recipes, one result per lost tab in tab order, printed
// and kept in restore.json; nothing happens in shared view.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/sessions/keeper_gateway.h"
#include "desktop/sessions/session_command.h"
#include "desktop/tests/support/service_process.h"
#include "desktop/sessions/tests/support/sessions_service.h"

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sessions_test::SessionService;
using testing::PrivateDir;
using testing::read_file;
using testing::write_file;

// The path comes from a build-time macro, so the terminal binary is found whatever directory the
// test runs in.
const fs::path HOST = fs::path(QEL_BIN_DIR) / "qel-terminal";

// Pads to the 32 hex digits of a session id, with one more byte for the terminator: hex(10) is
// thirty zeros and "0a".
std::string hex(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

// The recorded command is only ["x"], which no relaunch would produce, so finding another command
// in the file later shows that the relaunch wrote it. A null running stands for a plain shell.
json recipe(const std::string& id, const json& running, const json& cwd_now = nullptr,
            const json& cwd = nullptr) {
  return json{{"schema", "qel.session.recipe.v1"}, {"id", id},          {"command", {"x"}},
              {"cwd", cwd},                        {"cwd_now", cwd_now}, {"running", running}};
}

// The arguments carry an old "-r old" on purpose: a relaunch must drop it and keep "--model opus".
json agent(const json& conversation) {
  return json{{"program", "claude"}, {"args", "claude --model opus -r old"},
              {"conversation", conversation}, {"cwd", nullptr}};
}

class Restore : public ::testing::Test {
 protected:
  // The commands expected below spell out /bin/sh, so the variable is overwritten whatever shell
  // the machine uses.
  void SetUp() override { ::setenv("SHELL", "/bin/sh", 1); }
  PrivateDir work_;
};

TEST_F(Restore, RelaunchesLostLocalTabsInTabOrder) {
  // Each id stands for one outcome. "abc" is not a 32-digit id: its recipe is found, yet its
  // relaunch fails, which gives a result without a "why".
  const std::string plain = hex(1), resumed = hex(2), continued = hex(3), busy_live = hex(4),
                    busy_earlier = hex(5), unsafe = hex(6), missing = hex(7), failing = "abc";
  std::string live;
  fs::path outside;
  auto prepare = [&](const fs::path& state) {
    // A real session whose keeper still runs when the service starts, so its tab is not lost and
    // gets no result.
    auto ran = run_command(HOST, {"--state-dir", state.string(), "new", "--", "sleep", "60"},
                           std::nullopt);
    ASSERT_TRUE(ran && ran->exit_status == 0);
    // The command prints the new session's id first; its 32 characters are all that is needed.
    live = ran->out.substr(0, 32);
    auto write = [&](const std::string& id, const json& value) {
      write_file(state / (id + ".recipe.json"), value.dump());
    };
    write(live, recipe(live, agent("aaaa-1")));
    // The last known directory does not exist, so the result must fall back to the recorded cwd.
    write(plain, recipe(plain, nullptr, "/nonexistent/x", work_.path().string()));
    write(resumed, recipe(resumed, agent("bbbb-2"), work_.path().string()));
    write(continued, recipe(continued, agent(nullptr)));
    // Names the conversation of the live session, while the next one names that of resumed, which
    // comes earlier in the tab order and has already taken it.
    write(busy_live, recipe(busy_live, agent("aaaa-1")));
    write(busy_earlier, recipe(busy_earlier, agent("bbbb-2")));
    // The space keeps this conversation id out of a shell command, so no command is left to run.
    write(unsafe, recipe(unsafe, agent("bb bb")));
    write(failing, recipe(failing, nullptr));
    // A recipe outside the state directory is never read for a tab id that climbs out.
    outside = state.parent_path() / "outside.recipe.json";
    write_file(outside, recipe("x", nullptr).dump());
    json tabs = json::array();
    // This order is the order of the expected results. No recipe was written for missing.
    for (const std::string& id : {plain, live, resumed, continued, busy_live, busy_earlier, unsafe,
                                  missing, failing, std::string("../outside")}) {
      tabs.push_back({{"device", "local"}, {"id", id}});
    }
    // Neither this tab nor the array after it has an entry in the expected results: one is on
    // another device, the other is not an object.
    tabs.push_back({{"device", "laptop"}, {"id", hex(9)}});
    tabs.push_back(json::array({"local", hex(10)}));
    write_file(state / "workspace-tabs.json", json{{"revision", 3}, {"tabs", tabs}}.dump());
  };
  SessionService service({}, prepare);
  ASSERT_TRUE(service.ready()) << service.process().err();
  const fs::path state = service.state_dir();

  json relaunched_plain = {{"cwd", work_.path().string()}, {"program", nullptr},
                           {"restored", true}, {"session", plain}};
  json relaunched_agent = {{"cwd", work_.path().string()}, {"program", "claude"},
                           {"restored", true}, {"session", resumed}};
  json relaunched_continue = {{"cwd", nullptr}, {"program", "claude"}, {"restored", true},
                              {"session", continued}};
  auto skipped = [](const std::string& id, const char* why) {
    return json{{"restored", false}, {"session", id}, {"why", why}};
  };
  const char* busy = "its conversation is running in another session";
  const char* no_recipe = "no recipe (started before recipes were kept)";
  // Ten local objects are listed and nine results expected, since the live tab is passed over.
  json expected = json::array(
      {relaunched_plain, relaunched_agent, relaunched_continue, skipped(busy_live, busy),
       skipped(busy_earlier, busy), skipped(unsafe, "no command to run"),
       skipped(missing, no_recipe),
       {{"cwd", nullptr}, {"program", nullptr}, {"restored", false}, {"session", failing}},
       skipped("../outside", no_recipe)});
  std::string stored = read_file(state / "restore.json");
  // Comparing text works because the JSON library sorts object keys, so equal values dump to equal
  // bytes.
  EXPECT_EQ(stored, expected.dump());
  // The service ends on SIGTERM, its keepers do not; its standard error is then read whole.
  service.process().signal(SIGTERM);
  service.process().wait_exit();
  std::string lines;
  // The lines are searched for as one block, so they must be in order with nothing logged between
  // them.
  for (const json& result : expected) lines += "restore: " + result.dump() + "\n";
  EXPECT_NE(service.process().err().find(lines), std::string::npos) << service.process().err();

  // The relaunched sessions answer under their old ids, started from the plan.
  for (const std::string& id : {plain, resumed, continued}) {
    EXPECT_TRUE(keeper_alive(state, id)) << id;
  }
  EXPECT_EQ(json::parse(read_file(state / (plain + ".recipe.json")))["command"],
            json::parse(R"(["/bin/sh","-l"])"));
  // "-r old" has become "--resume bbbb-2", and the trailing exec leaves a login shell once the
  // program ends.
  EXPECT_EQ(json::parse(read_file(state / (resumed + ".recipe.json")))["command"],
            json::parse(R"(["/bin/sh","-lc","claude --model opus --resume bbbb-2; exec /bin/sh -l"])"));
  EXPECT_EQ(json::parse(read_file(state / (continued + ".recipe.json")))["command"][2],
            "claude --model opus --continue; exec /bin/sh -l");
  EXPECT_FALSE(keeper_alive(state, busy_earlier));
  EXPECT_FALSE(keeper_alive(state, unsafe));
}

TEST_F(Restore, NothingInSharedViewOrWithoutTabs) {
  auto prepare = [&](const fs::path& state) {
    // A lost tab with a usable recipe, so only the shared view can be the reason that nothing is
    // restored.
    write_file(state / "workspace-tabs.json",
               json{{"revision", 1}, {"tabs", {{{"device", "local"}, {"id", hex(1)}}}}}.dump());
    write_file(state / (hex(1) + ".recipe.json"), recipe(hex(1), nullptr).dump());
  };
  {
    SessionService shared({"--attach-only"}, prepare);
    ASSERT_TRUE(shared.ready());
    EXPECT_FALSE(fs::exists(shared.state_dir() / "restore.json"));
    EXPECT_FALSE(keeper_alive(shared.state_dir(), hex(1)));
  }
  // An empty text leaves the file unwritten; the others are a file that does not parse and one
  // whose tabs are not an array.
  for (std::string tabs : {"", "not json", R"({"revision":1,"tabs":{}})"}) {
    SessionService service({}, [&](const fs::path& state) {
      if (!tabs.empty()) write_file(state / "workspace-tabs.json", tabs);
    });
    ASSERT_TRUE(service.ready());
    // Unlike in shared view, the restore did run here, so an empty list is stored.
    EXPECT_EQ(read_file(service.state_dir() / "restore.json"), "[]");
  }
}

}  // namespace
}  // namespace qel::desktop
