// The presence routes on real services: the journal line and the socket line of a POST, the
// refusals, the folded reading, and the relay to a second real service paired in devices.json.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/tests/support/presence_listener.h"
#include "desktop/peers/tests/support/host_read_fakes.h"
#include "desktop/tests/support/memory_guard.h"
#include "desktop/sessions/tests/support/sessions_service.h"

namespace qel::desktop::presence_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sessions_test::body_of;
using sessions_test::SessionService;
using testing::PrivateDir;
using testing::read_file;

// A service whose QEL_HOME is `home`, with these paired devices (id, url, capability).
std::unique_ptr<SessionService> service_at(const fs::path& home, const json& devices = nullptr,
                                           const std::vector<std::string>& options = {}) {
  ::setenv("QEL_HOME", home.c_str(), 1);
  auto service = std::make_unique<SessionService>(options, [&](const fs::path& state_dir) {
    if (devices.is_null()) return;
    testing::write_file(state_dir / "devices.json",
                        json{{"schema", "qel.devices.v1"}, {"devices", devices}}.dump(), 0600);
  });
  ::unsetenv("QEL_HOME");
  return service;
}

json device(const std::string& id, const std::string& url, const std::string& capability) {
  return {{"id", id}, {"name", "Peer"}, {"kind", "laptop"}, {"url", url},
          {"capability", capability}};
}

std::vector<std::string> journal_lines(const fs::path& home) {
  std::vector<std::string> lines;
  std::string content = read_file(home / "presence.jsonl");
  std::size_t at = 0;
  for (std::size_t end; (end = content.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(content.substr(at, end - at));
  }
  return lines;
}

TEST(PresenceService, JournalsPushesRefusesAndFolds) {
  PrivateDir home;
  LineListener listener(home.path() / "presence.sock");
  auto service = service_at(home.path());
  ASSERT_TRUE(service->ready()) << service->process().err();

  auto reply = service->post("/api/presence",
                             json{{"seat", "agent-1"},
                                  {"event", {{"kind", "act"}, {"id", "t1"}, {"tool", "Bash"},
                                             {"say", "run\ntests"}, {"at", 3}, {"extra", 1}}},
                                  {"other", true}}
                                 .dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"ok\":true}");
  auto lines = journal_lines(home.path());
  ASSERT_EQ(lines.size(), 1u);
  const json stored = json::parse(lines[0]);
  EXPECT_GT(stored["at"].get<std::uint64_t>(), 1'000'000'000'000u);  // the service's clock
  EXPECT_EQ(lines[0], "{\"at\":" + stored["at"].dump() +
                          ",\"id\":\"t1\",\"kind\":\"act\",\"say\":\"runtests\",\"seat\":\"agent-1\","
                          "\"status\":\"start\",\"tool\":\"Bash\"}");
  EXPECT_EQ(listener.wait_lines(1), lines);
  struct stat status {};
  ASSERT_EQ(::stat((home.path() / "presence.jsonl").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // The array form, members in order.
  reply = service->post("/api/presence", R"(["agent-2",{"kind":"say","say":"hello"}])");
  EXPECT_EQ(reply.status, 200) << reply.body;

  struct Refusal {
    json body;
    const char* text;
  } refusals[] = {
      {{{"seat", "Bad"}, {"event", {{"kind", "nope"}}}}, "invalid seat"},
      {{{"seat", "a"}, {"event", {{"kind", "nope"}}}}, "kind must be act, say or done"},
      {{{"seat", "a"}, {"event", {{"kind", "act"}}}}, "act needs an id"},
      {{{"seat", "a"}, {"event", {{"kind", "act"}, {"id", "x"}, {"status", "bad"}}}},
       "status must be start, ok, fail or wait"},
  };
  for (const Refusal& refusal : refusals) {
    reply = service->post("/api/presence", refusal.body.dump());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, refusal.text);
  }
  EXPECT_EQ(service->post("/api/presence", R"({"seat":"a"})").status, 422);
  EXPECT_EQ(service->post("/api/presence", R"({"seat":1,"event":{}})").status, 422);
  EXPECT_EQ(journal_lines(home.path()).size(), 2u);

  reply = service->post("/api/presence",
                        json{{"seat", "agent-1"}, {"event", {{"kind", "act"}, {"id", "t1"},
                                                             {"status", "ok"}}}}
                            .dump());
  ASSERT_EQ(reply.status, 200);
  json view = body_of(service->get("/api/presence"));
  ASSERT_EQ(view["rows"].size(), 3u);
  EXPECT_EQ(view["rows"][2], stored);
  ASSERT_EQ(view["seats"].size(), 2u);
  EXPECT_EQ(view["seats"][0]["seat"], "agent-1");
  EXPECT_EQ(view["seats"][0]["tool"], "Bash");
  EXPECT_EQ(view["seats"][0]["say"], "runtests");
  EXPECT_EQ(view["seats"][0]["status"], "ok");
  EXPECT_EQ(view["seats"][1]["status"], "ok");
  EXPECT_EQ(view["seats"][1]["say"], "hello");
  EXPECT_GE(view["now"].get<std::uint64_t>(), stored["at"].get<std::uint64_t>());
}

TEST(PresenceService, AMissingHomeStillAcceptsAndShowsNothing) {
  PrivateDir root;
  auto service = service_at(root.path() / "absent");
  ASSERT_TRUE(service->ready()) << service->process().err();
  auto reply = service->post("/api/presence", R"({"seat":"a","event":{"kind":"done"}})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true}");
  EXPECT_FALSE(fs::exists(root.path() / "absent"));
  json view = body_of(service->get("/api/presence"));
  EXPECT_EQ(view["rows"], json::array());
  EXPECT_EQ(view["seats"], json::array());
  EXPECT_TRUE(view["now"].is_number_unsigned());
}

// A journal far past the limit was not kept by this service: the append that finds it is still
// accepted, but the trim leaves it alone instead of reading it whole.
TEST(PresenceService, LeavesAJournalFarPastTheLimitUntrimmed) {
  PrivateDir home;
  const fs::path journal = home.path() / "presence.jsonl";
  constexpr off_t HUGE_JOURNAL = off_t{1} << 30;  // sparse: no disk space taken
  testing::write_file(journal, "");
  ASSERT_EQ(::truncate(journal.c_str(), HUGE_JOURNAL), 0);
  auto service = service_at(home.path());
  ASSERT_TRUE(service->ready()) << service->process().err();

  testing::Reply reply;
  testing::GuardedWait wait = testing::run_within_memory(service->process().pid(), [&] {
    reply = service->post("/api/presence", R"({"seat":"a","event":{"kind":"done"}})");
  });
  ASSERT_TRUE(wait.done) << "the trim read the whole journal: " << (wait.peak_bytes >> 20)
                         << " MiB";
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true}");
  EXPECT_GT(fs::file_size(journal), static_cast<std::uintmax_t>(HUGE_JOURNAL));
  EXPECT_FALSE(fs::exists(home.path() / "presence.jsonl.tmp"));
}

TEST(PresenceService, RelaysToAPairedServiceUnderThisDevicesName) {
  PrivateDir peer_home, home;
  auto peer = service_at(peer_home.path());
  ASSERT_TRUE(peer->ready()) << peer->process().err();
  host_read_test::SilentPeer silent;
  const json devices = {device("peer", peer->process().url(), peer->capability()),
                        device("silent", "http://127.0.0.1:" + std::to_string(silent.port()),
                               std::string(64, 'a'))};
  auto workspace = service_at(home.path(), devices, {"--name", "Home Box #2"});
  ASSERT_TRUE(workspace->ready()) << workspace->process().err();

  auto reply = workspace->post(
      "/api/devices/peer/presence",
      R"({"seat":"agent","event":{"kind":"say","say":"from afar","device":"spoofed"}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"ok\":true}");
  auto lines = journal_lines(peer_home.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["device"], "HomeBox2");
  EXPECT_FALSE(fs::exists(home.path() / "presence.jsonl"));

  // A null event becomes {"device": ...}: the peer refuses it, and its text passes through.
  reply = workspace->post("/api/devices/peer/presence", R"(["agent",null])");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "kind must be act, say or done");
  reply = workspace->post("/api/devices/peer/presence",
                          R"({"seat":"Nope","event":{"kind":"say"}})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "invalid seat");

  reply = workspace->post("/api/devices/nobody/presence", R"({"seat":"a","event":{}})");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "Unknown device");

  auto start = std::chrono::steady_clock::now();
  reply = workspace->post("/api/devices/silent/presence", R"({"seat":"a","event":{}})");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "Device unreachable");
  EXPECT_GE(waited, std::chrono::milliseconds(4'900));
  EXPECT_LT(waited, std::chrono::seconds(9));
}

}  // namespace
}  // namespace qel::desktop::presence_test
