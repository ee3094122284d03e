// The Brannic read routes of the real service against a stand-in `bn`: the exact arguments,
// the shaping of what it prints, the refusals that run nothing, the shared view, and the
// runner's bounds as the client sees them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "desktop/tests/support/service_process.h"
#include "support/brannic_service.h"

namespace qel::desktop::testing {
namespace {

namespace fs = std::filesystem;
using decide::testing::FakeBn;
using nlohmann::json;
using Runs = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

class BrannicRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new BrannicService();
    ASSERT_TRUE(shared_->service->wait_ready()) << shared_->service->err();
  }
  static void TearDownTestSuite() { delete shared_; }
  void SetUp() override {
    bn().clear_runs();
    bn().mode("");
    bn().document("{}");
  }
  static const FakeBn& bn() { return shared_->bn; }
  static Reply get(const std::string& target) { return shared_->get(target); }
  // Compares the whole body, so member order and number format count as well as the values.
  static void expect(const std::string& target, int status, const std::string& body) {
    Reply reply = get(target);
    EXPECT_EQ(reply.status, status) << target;
    EXPECT_EQ(reply.body, body) << target;
  }
  static BrannicService* shared_;
};

BrannicService* BrannicRoutes::shared_ = nullptr;

TEST_F(BrannicRoutes, WithoutASeatNothingRuns) {
  bn().remove_seat();
  expect("/api/brannic/rooms", 502, "No owner Brannic seat configured on this device");
  expect("/api/brannic/inbox", 502, "Brannic inbox unavailable");
  expect("/api/brannic/waiting", 502, "no owner Brannic seat on this device (QEL_OWNER_BN_HOME)");
  expect("/api/brannic/messages/MSG-1", 502, "Brannic source unavailable");
  expect("/api/brannic/threads/OBS-1", 502, "Thread unavailable");
  expect("/api/brannic/rooms/ops/river", 502, "No owner Brannic seat configured on this device");
  EXPECT_TRUE(bn().runs().empty());
  // The file exists, but a handle that is a number is no seat. The temporary stream closes at the
  // end of the statement, so the text is on disk before the request.
  std::ofstream(bn().home() / "config.json") << R"({"handle":7})";
  expect("/api/brannic/rooms", 502, "No owner Brannic seat configured on this device");
  // Puts the seat back for the tests that share this service, as SetUp does not.
  std::ofstream(bn().home() / "config.json") << R"({"handle":"owner"})";
}

TEST_F(BrannicRoutes, ExactArgumentsOfEveryRead) {
  // One document that passes the checks of each route below: the id for the message, rooms for the
  // catalog, asks and for_me for the inbox.
  bn().document(R"({"id":"MSG-1","rooms":[],"asks":{},"for_me":[]})");
  for (const char* target :
       {"/api/brannic/rooms", "/api/brannic/inbox", "/api/brannic/waiting",
        "/api/brannic/messages/MSG-1", "/api/brannic/threads/OBS-ops-1",
        "/api/brannic/threads/OBS-ops-1?before=42", "/api/brannic/rooms/ops/river",
        "/api/brannic/rooms/ops/state", "/api/brannic/rooms/a-1/tasks"}) {
    EXPECT_EQ(get(target).status, 200) << target;
  }
  // The runs come in the order of the requests. The three room views use different commands: river
  // runs read, state runs state and tasks runs cards. A thread cursor is added as the last pair of
  // arguments.
  EXPECT_EQ(bn().runs(),
            (Runs{{"hallway", "--json"},
                  {"inbox", "--older", "--limit", "100", "--json"},
                  {"asks", "--seat", "owner", "--json"},
                  {"get", "MSG-1", "--json"},
                  {"get", "OBS-ops-1", "--thread", "--json", "--limit", "25"},
                  {"get", "OBS-ops-1", "--thread", "--json", "--limit", "25", "--before", "42"},
                  {"read", "ops", "--limit", "50", "--state", "all", "--json"},
                  {"state", "ops", "--json"},
                  {"cards", "--room", "a-1", "--status", "open", "--limit", "2000", "--json"}}));
}

TEST_F(BrannicRoutes, ShapingOfTheDocuments) {
  json rooms = json::array();
  // 130 rooms are two more than the catalog carries: 128 are returned and complete turns false.
  for (int i = 0; i < 130; ++i) rooms.push_back({{"room", "r" + std::to_string(i)}});
  bn().document(json({{"rooms", rooms}, {"days", 7}, {"now_ms", 99}}).dump());
  json catalog = json::parse(get("/api/brannic/rooms").body);
  EXPECT_EQ(catalog["rooms"].size(), 128u);
  EXPECT_EQ(catalog["complete"], false);
  EXPECT_EQ(catalog["days"], 7);
  EXPECT_EQ(catalog["as_of"], 99);
  // Ops, with its capital, and the entry without a room are dropped, yet complete stays true: it
  // reports a cut at the limit, not dropped entries. Missing days and now_ms become null.
  bn().document(R"({"rooms":[{"room":"ops"},{"room":"Ops"},{"room":"-x-"},{"name":"x"}]})");
  expect("/api/brannic/rooms", 200,
         R"({"as_of":null,"complete":true,"days":null,"rooms":["ops","-x-"]})");
  // Valid JSON without rooms and text that is no JSON get different sentences.
  bn().document(R"({"days":3})");
  expect("/api/brannic/rooms", 502, "Missing room catalog");
  bn().document("not json");
  expect("/api/brannic/rooms", 502, "Invalid room catalog");

  // Items are sorted by created_ms, newest first: 9, then 5. The item without a time and the one
  // whose time is the string "9" have no number to sort by and follow in their original order.
  bn().document(
      R"({"waiting_on_me":[{"n":1,"created_ms":5},{"n":2},{"n":3,"created_ms":9},{"n":4,"created_ms":"9"}],"now_ms":12})");
  expect(
      "/api/brannic/waiting", 200,
      R"({"items":[{"created_ms":9,"n":3},{"created_ms":5,"n":1},{"n":2},{"created_ms":"9","n":4}],"now_ms":12,"seat":"owner"})");
  // A missing waiting_on_me means an empty list here, whereas a missing room list is an error.
  bn().document(R"({"now_ms":1})");
  expect("/api/brannic/waiting", 200, R"({"items":[],"now_ms":1,"seat":"owner"})");

  // The printed seat is replaced by the owner's, while the unknown member x passes through.
  bn().document(R"({"asks":{},"for_me":[],"seat":"someone","x":1})");
  expect("/api/brannic/inbox", 200, R"({"asks":{},"for_me":[],"seat":"owner","x":1})");
  for (const char* bad : {"[]", R"({"asks":{},"for_me":{}})", "nope"}) {
    bn().document(bad);
    expect("/api/brannic/inbox", 502, "Brannic inbox unavailable");
  }

  // The printed id must be the one asked for, so the same document fails for MSG-1 and is served
  // for MSG-2.
  bn().document(R"({"id":"MSG-2","content":"x"})");
  expect("/api/brannic/messages/MSG-1", 502, "Brannic source unavailable");
  expect("/api/brannic/messages/MSG-2", 200, R"({"content":"x","id":"MSG-2"})");
  // A thread may be any JSON value. It is parsed and written anew, which turns 2.50 into 2.5 and
  // sorts the members.
  bn().document("[1, 2.50, {\"b\":1,\"a\":2}]");
  expect("/api/brannic/threads/OBS-1", 200, R"([1,2.5,{"a":2,"b":1}])");
  bn().document("{");
  expect("/api/brannic/threads/OBS-1", 502, "Thread unavailable");
  expect("/api/brannic/rooms/ops/state", 502, "Brannic response was not JSON");
}

TEST_F(BrannicRoutes, RefusalsRunNothing) {
  expect("/api/brannic/messages/-x", 400, "Invalid source id");
  // The encoded slash stays inside one path segment, so the request still reaches this route and
  // is refused for its id.
  expect("/api/brannic/messages/a%2Fb", 400, "Invalid source id");
  expect("/api/brannic/messages/" + std::string(81, 'm'), 400, "Invalid source id");
  // Cursors 0 and -3 are valid integers, so they pass the query decoder and are refused by the
  // route's own check.
  for (const char* target : {"/api/brannic/threads/MSG-1", "/api/brannic/threads/OBS-1?before=0",
                             "/api/brannic/threads/OBS-1?before=-3"}) {
    expect(target, 400, "Invalid thread cursor or id");
  }
  for (const char* target : {"/api/brannic/rooms/ops/cards", "/api/brannic/rooms/Ops/river",
                             "/api/brannic/rooms/-x/river", "/api/brannic/rooms/--help/state",
                             "/api/brannic/rooms/-/tasks", "/api/brannic/rooms/ops/say",
                             "/api/brannic/rooms/a_b/river"}) {
    expect(target, 400, "Invalid room view");
  }
  // These fail in the query decoder instead. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds, and the unknown limit is refused where the events route ignores unknown
  // parameters.
  for (const char* target :
       {"/api/brannic/threads/OBS-1?before=x", "/api/brannic/threads/OBS-1?limit=3",
        "/api/brannic/threads/OBS-1?before=1&before=2",
        "/api/brannic/threads/OBS-1?before=9223372036854775808"}) {
    Reply reply = get(target);
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
  }
  EXPECT_TRUE(bn().runs().empty());
}

TEST_F(BrannicRoutes, RunnerFailuresAsTheClientSeesThem) {
  // 2097153 is one byte over 2 MiB (2 * 1024 * 1024 = 2097152). Standard error is bounded too,
  // though its text is not part of the answer.
  struct Case {
    const char* mode;
    const char* sentence;
  } cases[] = {
      {"stdout 2097153", "Brannic response exceeded the view limit"},
      {"stderr 3000000", "Brannic response exceeded the view limit"},
      {"exit 1", "Brannic request failed; check the owner's Brannic connection"},
      {"not-utf8", "Brannic output was not UTF-8"},
  };
  bn().document(R"({"rooms":[]})");
  for (const auto& c : cases) {
    bn().mode(c.mode);
    expect("/api/brannic/rooms", 502, c.sentence);
  }
  bn().mode("");
  // With the program renamed the start itself fails. The checks in between do not end the test, so
  // the name is restored for the tests that follow even if one fails.
  fs::rename(bn().program(), bn().program().string() + ".away");
  expect("/api/brannic/rooms", 502, "Brannic client could not start");
  expect("/api/brannic/rooms/ops/state", 502, "Brannic client could not start");
  fs::rename(bn().program().string() + ".away", bn().program());
  // The client gets the same sentence from both routes, but the log tells the catalog from the
  // state view.
  const std::string err = shared_->err();
  EXPECT_NE(err.find("Brannic request failed\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Brannic state failed\n"), std::string::npos) << err;
}

// Zombie children of a process: none must be left once a run is answered.
int zombie_children(pid_t parent) {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries without a readable stat file are skipped, among them a process that ended during the
    // scan.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a closing one, so the
    // last one is sought. In "42 (a) b) Z 7" the text two characters after it starts with "Z 7",
    // the state and the parent.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent &&
        state == 'Z') {
      ++zombies;
    }
  }
  return zombies;
}

TEST(BrannicTimeOut, SleepingClientIsKilledAtTheTimeOutNeverBefore) {
  BrannicService brannic;
  ASSERT_TRUE(brannic.service->wait_ready()) << brannic.service->err();
  // A sleep of 30 s outlasts both bounds below, so a reply before 14 s means the client was not
  // waited for.
  brannic.bn.mode("sleep 30");
  const auto started = Clock::now();
  Reply reply = brannic.get("/api/brannic/rooms");
  const auto took = Clock::now() - started;
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "Brannic did not answer in time");
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 14s);
  EXPECT_EQ(zombie_children(brannic.service->pid()), 0);
  EXPECT_NE(brannic.err().find("Brannic request failed\n"), std::string::npos);
}

TEST(BrannicTimeOut, GrandchildHoldingThePipesEndsAtTheTimeOut) {
  BrannicService brannic;
  ASSERT_TRUE(brannic.service->wait_ready()) << brannic.service->err();
  brannic.bn.mode("grandchild");
  // The answer is already printed and must be returned although the pipes stay open, so this ends
  // in 200 and not in the time-out sentence.
  brannic.bn.document(R"({"state":"calm"})");
  const auto started = Clock::now();
  Reply reply = brannic.get("/api/brannic/rooms/ops/state");
  EXPECT_LT(Clock::now() - started, 14s);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"state":"calm"})");
}

TEST(BrannicSharedView, EveryRouteIsRefusedFirst) {
  BrannicService brannic(true);
  ASSERT_TRUE(brannic.service->wait_ready()) << brannic.service->err();
  // The last two targets carry an id or cursor that would get 400 in the owner's view; 403 shows
  // that the refusal precedes those checks.
  for (const char* target : {"/api/brannic/rooms", "/api/brannic/inbox", "/api/brannic/waiting",
                             "/api/brannic/messages/-x", "/api/brannic/threads/MSG-1?before=0"}) {
    Reply reply = brannic.get(target);
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_EQ(reply.body, "Owner workspace required") << target;
  }
  // Room views have a refusal sentence of their own, again given before the room and view are
  // checked.
  for (const char* target : {"/api/brannic/rooms/Ops/cards", "/api/brannic/rooms/ops/river"}) {
    Reply reply = brannic.get(target);
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_EQ(reply.body, "Room access requires the owner workspace") << target;
  }
  // The query is read before the handler, so before the refusal.
  EXPECT_EQ(brannic.get("/api/brannic/threads/OBS-1?extra=1").status, 400);
  EXPECT_TRUE(brannic.bn.runs().empty());
}

}  // namespace
}  // namespace qel::desktop::testing
