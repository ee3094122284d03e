// The catalog and the confirmed stop, through the real service and fake terminal services.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/external/tests/support/external_service.h"
#include "desktop/external/tests/support/fake_terminal_service.h"
#include "desktop/sessions/tests/support/sessions_service.h"

namespace qel::desktop::external_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sessions_test::SessionService;

// The fake service lists these two sessions unless told otherwise, S1 first; the tests rely on
// that order when they read sessions[0].
const std::string S1 = "s_0123456789abcdef0123456789abcdef";
const std::string S2 = "s_fedcba9876543210fedcba9876543210";

// A JSON array of exactly `size` bytes: ["aaa..."].
std::string array_of_size(std::size_t size) { return "[\"" + std::string(size - 4, 'a') + "\"]"; }

// Seven host entries cover one way each for a host to answer or fail. A bad host must show as
// offline in its own entry and leave the reply at 200 with the others intact.
TEST(ExternalCatalog, ListsEveryHostConnectedOrOfflineWithoutItsSecrets) {
  FakeTerminalService good, empty_object, exact, over, not_json;
  empty_object.set_sessions_reply(200, "{}");
  // The largest answer accepted is 2 * 1024 * 1024 = 2,097,152 bytes; the next service sends one
  // byte more and must show as offline.
  exact.set_sessions_reply(200, array_of_size(2'097'152));
  over.set_sessions_reply(200, array_of_size(2'097'153));
  not_json.set_sessions_reply(200, "sessions");
  FakeTerminalService refusing;
  // The port is read while the service runs and the service is then stopped, so the address is
  // well formed but nobody listens there.
  const int closed_port = refusing.port();
  refusing.stop();
  auto service = service_with({{"external-good", good.url(), good.token()},
                               {"external-wrong-key", good.url(), std::string(64, 'b')},
                               {"external-object", empty_object.url(), empty_object.token()},
                               {"external-exact", exact.url(), exact.token()},
                               {"external-over", over.url(), over.token()},
                               {"external-text", not_json.url(), not_json.token()},
                               {"external-closed",
                                "http://127.0.0.1:" + std::to_string(closed_port),
                                good.token()}});
  auto reply = service->get("/api/external");
  ASSERT_EQ(reply.status, 200);
  const json catalog = json::parse(reply.body);
  ASSERT_EQ(catalog["hosts"].size(), 7u);
  // Keys in byte order, the host's session objects re-ordered too, nothing secret.
  const std::string first = catalog["hosts"][0].dump();
  // The reply starts with {"hosts":[ which is 10 characters, so the first host begins at offset
  // 10. Parsing and dumping sorts the keys, so equality with the raw body shows that the service
  // already sent them sorted and without spaces.
  EXPECT_EQ(reply.body.substr(10, first.size()), first);
  EXPECT_EQ(first,
            R"({"device_id":null,"guarantees":{"checkpoint_replay":false,"controller_fencing":false},)"
            R"("id":"external-good","name":"Host external-good","sessions":[{"session_id":")" +
                S1 + R"(","title":"build","z":1},{"a":2,"session_id":")" + S2 +
                R"(","title":"logs"}],"state":"connected","transport":"mirsk-compat"})");
  // In the order of the hosts above: good key, wrong key, an object instead of an array, exact
  // size, one byte over, not JSON, closed port. The exact-size host counts as connected although
  // its array holds a string and no session object, because the catalog only asks for an array.
  const std::vector<std::string> states = {"connected", "offline", "offline", "connected",
                                           "offline",   "offline", "offline"};
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(catalog["hosts"][i]["id"]);
    EXPECT_EQ(catalog["hosts"][i]["state"], states[i]);
    if (states[i] == "offline") {
      EXPECT_EQ(catalog["hosts"][i]["sessions"], json::array());
    }
  }
  // Searched as plain substrings of the whole body, so neither a key nor a value may contain them.
  for (const char* secret : {"url", "token", "ssh_alias", "remote_port", "7431"}) {
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(reply.body.find(good.token()), std::string::npos);
  // Each call carried the host's own bearer and nothing else proved it.
  const auto requests = good.requests();
  // Two entries share this service, so it sees two requests. The catalog asks its hosts one after
  // another in configured order, which puts the good key at index 0 and the wrong one at index 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].authorization, "Bearer " + good.token());
  EXPECT_EQ(requests[0].target, "/sessions");
  EXPECT_EQ(requests[0].cookie, "");
  EXPECT_EQ(requests[1].authorization, "Bearer " + std::string(64, 'b'));

  // Without hosts the list must still be an empty array, not null.
  auto none = service_with({});
  EXPECT_EQ(none->get("/api/external").body, R"({"hosts":[]})");
}

// The silent host stands between two that answer, so the test shows both that earlier results
// survive the wait and that later hosts are still asked.
TEST(ExternalCatalog, ASilentHostCostsItsEightSecondsOnceAndShowsOffline) {
  FakeTerminalService before, silent, after;
  silent.set_silent(true);
  auto service = service_with({{"external-before", before.url(), before.token()},
                               {"external-silent", silent.url(), silent.token()},
                               {"external-after", after.url(), after.token()}});
  const auto started = std::chrono::steady_clock::now();
  // The client waits up to 20 s, longer than the upper bound checked below, so a slow reply fails
  // on its time and not on a client timeout.
  auto reply = testing::exchange(
      service->process().port(),
      testing::request_text(service->process(), "GET", "/api/external"), 20s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(reply.status, 200);
  const json catalog = json::parse(reply.body);
  EXPECT_EQ(catalog["hosts"][0]["state"], "connected");
  EXPECT_EQ(catalog["hosts"][1]["state"], "offline");
  EXPECT_EQ(catalog["hosts"][1]["sessions"], json::array());
  EXPECT_EQ(catalog["hosts"][2]["state"], "connected");
  // The deadline is 8 s for the whole exchange; the others answer at once. The upper bound
  // leaves room for a loaded machine, not for a second deadline.
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 13s);
  EXPECT_EQ(after.count("GET", "/sessions"), 1u);
}

// Runs two stops side by side on one host: S1 is held in "stopping" until the test lets it exit,
// while S2 never exits and runs into the watch limit. Both are then stopped again from their final
// state.
TEST(ExternalStop, StoppingBecomesStoppedOrStillRunningAndStartsOverAfterwards) {
  FakeTerminalService host;
  host.set_exited_after(std::nullopt);
  // S2 gets a setting of its own, so letting S1 exit later does not touch it.
  host.set_exited_after(S2, std::nullopt);
  auto service = service_with({{"external-box", host.url(), host.token()}});
  // Never exits: still_running after the watch limit, checked last.
  auto slow = service->post("/api/external/external-box/" + S2 + "/stop", "");
  ASSERT_EQ(slow.status, 200) << slow.body;

  auto stop = service->post("/api/external/external-box/" + S1 + "/stop", "");
  ASSERT_EQ(stop.status, 200) << stop.body;
  const json record = json::parse(stop.body);
  // Compares the whole body as text, which fixes the key order and the absence of further keys;
  // only the time is taken from the reply itself.
  EXPECT_EQ(stop.body, R"({"requested_at":)" + record["requested_at"].dump() + R"(,"session":")" +
                           S1 + R"(","state":"stopping"})");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The margin is 10,000 ms either way, enough to tell milliseconds from seconds without failing
  // on a slow machine.
  EXPECT_NEAR(record["requested_at"].get<double>(), static_cast<double>(now_ms), 10'000);
  // Marked in the catalog while it is under way; a second request sends nothing.
  auto catalog = json::parse(service->get("/api/external").body);
  EXPECT_EQ(catalog["hosts"][0]["sessions"][0]["stopping"], true);
  // An equal body includes the same requested_at, so the reply is the stored record and not a new
  // one.
  EXPECT_EQ(service->post("/api/external/external-box/" + S1 + "/stop", "").body, stop.body);
  EXPECT_EQ(host.count("DELETE", "/sessions/" + S1), 1u);
  EXPECT_EQ(host.requests()[0].target, "/sessions/" + S2 + "?actor=qel-terminal");
  EXPECT_EQ(service->get("/api/external/external-box/" + S1 + "/stop").body, stop.body);

  // From here the host may report S1 as exited, and the watcher already running picks that up at a
  // later poll.
  host.set_exited_after(S1, 1);
  // The outcome keeps the requested_at of the stop that caused it, so a page can match the two.
  const std::string stopped = R"({"owner_state":"exited","requested_at":)" +
                              record["requested_at"].dump() + R"(,"session":")" + S1 +
                              R"(","state":"stopped"})";
  std::string seen;
  // Leaves the loop as soon as the expected body appears; after 60 s it gives up, and the
  // comparison below prints the last body seen.
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       seen != stopped && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(50ms);
    seen = service->get("/api/external/external-box/" + S1 + "/stop").body;
  }
  EXPECT_EQ(seen, stopped);
  catalog = json::parse(service->get("/api/external").body);
  // The mark is absent rather than false, because the catalog adds the key only while the record
  // says "stopping".
  EXPECT_FALSE(catalog["hosts"][0]["sessions"][0].contains("stopping"));

  // A stopped session takes a new stop: a new DELETE and a new record.
  auto again = service->post("/api/external/external-box/" + S1 + "/stop", "");
  EXPECT_EQ(json::parse(again.body)["state"], "stopping");
  EXPECT_EQ(host.count("DELETE", "/sessions/" + S1), 2u);

  // The session that never exits: polled every half second or so, then still_running.
  const auto slow_record = json::parse(slow.body);
  json status;
  // The host's 30 s, and as much again for a busy machine.
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < give_up;) {
    status = json::parse(service->get("/api/external/external-box/" + S2 + "/stop").body);
    if (status["state"] != "stopping") break;
    std::this_thread::sleep_for(100ms);
  }
  // The whole object is compared, so an owner_state left in the record would fail the test.
  EXPECT_EQ(status, (json{{"reason",
                           "The host still reports this process running 30 s after the stop "
                           "request. Inspect it before stopping again."},
                          {"requested_at", slow_record["requested_at"]},
                          {"session", S2},
                          {"state", "still_running"}}));
  // With a pause of 0.5 s, 30 s hold 60 pauses, and the first poll comes before any pause, which
  // makes 61 at most when calls take no time. The bound of 62 leaves one to spare; 50 allows about
  // 0.6 s a round.
  const auto polls = host.count("GET", "/sessions/" + S2);
  EXPECT_GE(polls, 50u);
  EXPECT_LE(polls, 62u);
  // still_running does not block the session: the new stop must send a second DELETE.
  auto restart = service->post("/api/external/external-box/" + S2 + "/stop", "");
  EXPECT_EQ(json::parse(restart.body)["state"], "stopping");
  EXPECT_EQ(host.count("DELETE", "/sessions/" + S2), 2u);
}

// The table covers refusals made before any DELETE, the replies after it cover a host that fails
// to accept one, and the last part covers a service in shared view.
TEST(ExternalStop, RefusalsComeInTheirOrderAndAFailedDeleteStoresNothing) {
  FakeTerminalService host;
  auto service = service_with({{"external-box", host.url(), host.token()}});
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::string base = "/api/external/external-box/";
  // The second case has a valid session, so it gets past the session check and fails at the host
  // lookup. The last has an unknown host too, but reading the status does no lookup and answers
  // "none".
  const std::vector<Case> cases = {
      {"POST", base + "short/stop", 400, "Invalid session"},
      {"POST", "/api/external/external-none/" + S1 + "/stop", 404, "Unknown external host"},
      {"GET", base + "a.b.c.d.e/stop", 400, "Invalid session"},
      {"GET", "/api/external/anything/" + S1 + "/stop", 200,
       R"({"session":")" + S1 + R"(","state":"none"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = c.method == "GET" ? service->get(c.target) : service->post(c.target, "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // A success status without a JSON body does not count as acceptance, so the stop fails with 502.
  host.set_delete_reply(204, "");
  auto no_body = service->post(base + S1 + "/stop", "");
  EXPECT_EQ(no_body.status, 502);
  EXPECT_EQ(no_body.body, "Existing terminal service unavailable; no operation retried");
  host.set_delete_reply(409, R"({"error":"busy"})");
  auto refused = service->post(base + S1 + "/stop", "");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "Existing terminal service refused the request");
  // The record is stored only after an accepted DELETE, so two failed attempts leave none behind.
  EXPECT_EQ(json::parse(service->get(base + S1 + "/stop").body)["state"], "none");
  // One DELETE for each of the two replies set above: the refused cases sent none, and neither
  // failure was retried.
  EXPECT_EQ(host.count("DELETE", "/sessions/"), 2u);

  // Shared view refuses first, whatever the session id or host.
  auto shared = service_with({{"external-box", host.url(), host.token()}}, {"--attach-only"});
  // A valid target, a bad session, and a bad session on an unknown host: the 403 must come before
  // the 400 and 404 these would otherwise get.
  const std::vector<std::string> targets = {base + S1 + "/stop", base + "short/stop",
                                            "/api/external/external-none/x/stop"};
  for (const std::string& target : targets) {
    auto reply = shared->post(target, "");
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_EQ(reply.body, "Shared view cannot stop sessions");
  }
  // Shared view forbids the stop itself but still lets the status be read.
  EXPECT_EQ(shared->get(base + S1 + "/stop").status, 200);
  // The count has not moved since the first service's two attempts, so shared view sent the host
  // nothing.
  EXPECT_EQ(host.count("DELETE", "/sessions/"), 2u);
}

}  // namespace
}  // namespace qel::desktop::external_test
