// The presence routes on real services: the journal line and the socket line of a POST, the
// refusals, the folded reading, and the relay to a second real service paired in devices.json.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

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
  // QEL_HOME is set in the test's own environment only around this construction, so services with
  // different homes can be built one after another in the same test. The environment belongs to
  // the whole process, so call this before starting threads. The callback writes the pairing file
  // into the state directory, and with null devices writes none.
  auto service = std::make_unique<SessionService>(options, [&](const fs::path& state_dir) {
    if (devices.is_null()) return;
    testing::write_file(state_dir / "devices.json",
                        json{{"schema", "qel.devices.v1"}, {"devices", devices}}.dump(), 0600);
  });
  ::unsetenv("QEL_HOME");
  return service;
}

// `id` is what the relay path names, as in /api/devices/peer/presence.
json device(const std::string& id, const std::string& url, const std::string& capability) {
  return {{"id", id}, {"name", "Peer"}, {"kind", "laptop"}, {"url", url},
          {"capability", capability}};
}

// Returns only lines that end in a newline; a torn piece at the end is left out, so counting lines
// does not reveal one.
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
  // The listener has to exist before the first post: a socket line is pushed once and not kept for
  // listeners that come later.
  LineListener listener(home.path() / "presence.sock");
  auto service = service_at(home.path());
  ASSERT_TRUE(service->ready()) << service->process().err();

  // The event carries things that must not reach the journal: its own "at", an unknown member and
  // a newline inside "say". The unknown member beside "event" must be ignored, and the missing
  // status becomes "start".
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
  // Tells milliseconds from seconds: the present time in seconds is below two thousand million,
  // far under this bound.
  EXPECT_GT(stored["at"].get<std::uint64_t>(), 1'000'000'000'000u);  // the service's clock
  // Compares the raw text, not parsed JSON, because the key order and the compact form are part of
  // the line format.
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

  // The first case has both a bad seat and a bad kind and expects the seat's text, which fixes the
  // order of the checks.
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
  // A wrong body shape is refused with 422 before the event rules are applied; the refusals above
  // had the right shape and got 400.
  EXPECT_EQ(service->post("/api/presence", R"({"seat":"a"})").status, 422);
  EXPECT_EQ(service->post("/api/presence", R"({"seat":1,"event":{}})").status, 422);
  // Only the two accepted events are in the journal, so none of the refused posts left a line.
  EXPECT_EQ(journal_lines(home.path()).size(), 2u);

  // This event repeats the id "t1" without tool or say, so the seat's tool and text in the view
  // below must come from the earlier start.
  reply = service->post("/api/presence",
                        json{{"seat", "agent-1"}, {"event", {{"kind", "act"}, {"id", "t1"},
                                                             {"status", "ok"}}}}
                            .dump());
  ASSERT_EQ(reply.status, 200);
  json view = body_of(service->get("/api/presence"));
  ASSERT_EQ(view["rows"].size(), 3u);
  // Rows are newest first, so the first event posted is the last of the three.
  EXPECT_EQ(view["rows"][2], stored);
  ASSERT_EQ(view["seats"].size(), 2u);
  // agent-1 comes first because its latest event is the newest; should both fall in the same
  // millisecond, it still leads as the seat that appeared first.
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
  // Appending does not create the directory, yet the post above was accepted: storage failures
  // stay silent.
  EXPECT_FALSE(fs::exists(root.path() / "absent"));
  json view = body_of(service->get("/api/presence"));
  EXPECT_EQ(view["rows"], json::array());
  EXPECT_EQ(view["seats"], json::array());
  EXPECT_TRUE(view["now"].is_number_unsigned());
}

// A journal far past the limit (something else kept it meanwhile) is trimmed by the next
// append all the same, from its tail: the service reads only the last part, and the journal
// keeps its newest lines, the new one last, within the limit.
TEST(PresenceService, TrimsAJournalFarPastTheLimitFromItsTail) {
  PrivateDir home;
  const fs::path journal = home.path() / "presence.jsonl";
  constexpr off_t HUGE_JOURNAL = off_t{1} << 30;  // sparse: no disk space taken
  constexpr int OLD_LINES = 3'000;                // about 1.5 MiB after the hole
  testing::write_file(journal, "");
  // Extending an empty file leaves a hole that reads as zero bytes and holds no newline. The old
  // lines are then appended after it.
  ASSERT_EQ(::truncate(journal.c_str(), HUGE_JOURNAL), 0);
  {
    std::ofstream out(journal, std::ios::app | std::ios::binary);
    // A line is at most 527 bytes, so the 3,000 lines take more than the last 1,048,576 bytes of
    // the file. What the trim keeps therefore starts among these lines and not in the hole.
    for (int i = 0; i < OLD_LINES; ++i) {
      out << json{{"seat", "old"}, {"kind", "say"}, {"at", i}, {"say", std::string(480, 'o')}}
                 .dump()
          << "\n";
    }
  }
  auto service = service_at(home.path());
  ASSERT_TRUE(service->ready()) << service->process().err();

  testing::Reply reply;
  // The guard watches the memory of the service, not of the test. Reading the whole journal would
  // take about 1 GiB there, while a trim from the tail needs a few MiB at most.
  testing::GuardedWait wait = testing::run_within_memory(service->process().pid(), [&] {
    reply = service->post("/api/presence", R"({"seat":"a","event":{"kind":"done"}})");
  });
  ASSERT_TRUE(wait.done) << "the trim read the whole journal: " << (wait.peak_bytes >> 20)
                         << " MiB";
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true}");
  EXPECT_LE(fs::file_size(journal), 1'048'576u);
  auto lines = journal_lines(home.path());
  ASSERT_GT(lines.size(), 1'000u);
  EXPECT_EQ(json::parse(lines.back())["seat"], "a");
  // The last line is the new event, so lines.size() - 1 old ones were kept and the first of them
  // is number 3,000 minus that count. With 1,990 lines, 1,989 are old and they run from 1011 to
  // 2999.
  int expected_at = OLD_LINES - static_cast<int>(lines.size()) + 1;  // the newest old lines
  for (std::size_t i = 0; i + 1 < lines.size(); ++i, ++expected_at) {
    // Parsing without exceptions turns a damaged line into a non-object, so the assertion can show
    // its start.
    json line = json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(line.is_object()) << lines[i].substr(0, 80);
    ASSERT_EQ(line["at"], expected_at);
  }

  // From there on the next appends pass the limit and cut the journal to its newer half.
  for (int i = 0; i < 100; ++i) {
    // The first trim left less room than one old line, about 527 bytes. Each post here adds 58
    // bytes, so 100 of them add 5,800 and surely pass the limit once.
    ASSERT_EQ(service->post("/api/presence",
                            json{{"seat", "a"}, {"event", {{"kind", "say"}, {"say", "step"}}}}.dump())
                  .status,
              200);
  }
  // The cut leaves about 524,288 bytes and the remaining posts add at most 5,800, well under this
  // bound; a journal that had not been cut would still be near 1 MiB.
  EXPECT_LT(fs::file_size(journal), 600'000u);
  EXPECT_EQ(json::parse(journal_lines(home.path()).back())["say"], "step");
}

// Two services of one user on one journal: 8 clients spread over both post numbered events
// big enough for a trim every few hundred lines. Afterwards every client's lines run without
// a gap up to its last event, each whole: no trim of one service dropped a line the other
// had acknowledged.
TEST(PresenceService, TwoServicesTrimmingOneJournalDropNoAcknowledgedLine) {
  // The replies alone come to 2,000 times 1,900 characters, more than three times the limit, so
  // several trims happen while both services are writing.
  constexpr int CLIENTS = 8, EVENTS = 250;
  PrivateDir home;
  auto first = service_at(home.path());
  auto second = service_at(home.path());
  ASSERT_TRUE(first->ready()) << first->process().err();
  ASSERT_TRUE(second->ready()) << second->process().err();

  const std::string long_reply(1'900, 'r');
  std::mutex refusals_mutex;
  std::vector<std::string> refusals;
  std::vector<std::thread> clients;
  for (int number = 0; number < CLIENTS; ++number) {
    // Even clients use the first service and odd ones the second, so each service trims lines that
    // the other one wrote.
    SessionService& service = number % 2 == 0 ? *first : *second;
    clients.emplace_back([&, number] {
      for (int i = 0; i < EVENTS; ++i) {
        json event = {{"kind", "act"}, {"id", std::to_string(i)}, {"status", "ok"},
                      {"reply", long_reply}};
        auto reply = service.post(
            "/api/presence", json{{"seat", "c" + std::to_string(number)}, {"event", event}}.dump());
        // Failures are collected under the mutex and reported by the main thread after the joins.
        if (reply.status != 200) {
          std::lock_guard hold(refusals_mutex);
          refusals.push_back(std::to_string(reply.status) + " " + reply.body);
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  for (const std::string& refusal : refusals) ADD_FAILURE() << refusal;

  EXPECT_LE(fs::file_size(home.path() / "presence.jsonl"), 1'048'576u);
  std::map<std::string, std::vector<int>> seen;  // seat -> event numbers in journal order
  for (const std::string& line : journal_lines(home.path())) {
    json row = json::parse(line, nullptr, false);
    ASSERT_TRUE(row.is_object()) << line.substr(0, 80);
    // A client sends its next event only after the reply to the previous one, so its ids must
    // stand in the journal in rising order.
    seen[row["seat"].get<std::string>()].push_back(std::stoi(row["id"].get<std::string>()));
  }
  ASSERT_FALSE(seen.empty());
  for (const auto& [seat, numbers] : seen) {
    // Trims take lines only from the front, so a client's numbers may start anywhere but must then
    // rise by one up to 249. The sequence 120, 121, 123 would mean that event 122 was lost.
    EXPECT_EQ(numbers.back(), EVENTS - 1) << seat << "'s last event is missing";
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << seat << " lost an event after "
                                                << numbers[i - 1];
    }
  }
}

TEST(PresenceService, RelaysToAPairedServiceUnderThisDevicesName) {
  PrivateDir peer_home, home;
  auto peer = service_at(peer_home.path());
  ASSERT_TRUE(peer->ready()) << peer->process().err();
  host_read_test::SilentPeer silent;
  const json devices = {device("peer", peer->process().url(), peer->capability()),
                        device("silent", "http://127.0.0.1:" + std::to_string(silent.port()),
                               std::string(64, 'a'))};
  // The name contains spaces and "#", which the relay has to drop before using it as the device.
  auto workspace = service_at(home.path(), devices, {"--name", "Home Box #2"});
  ASSERT_TRUE(workspace->ready()) << workspace->process().err();

  auto reply = workspace->post(
      "/api/devices/peer/presence",
      R"({"seat":"agent","event":{"kind":"say","say":"from afar","device":"spoofed"}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"ok\":true}");
  auto lines = journal_lines(peer_home.path());
  ASSERT_EQ(lines.size(), 1u);
  // The relaying service overwrites the device given by the client, so the peer records the name
  // of the service that called it.
  EXPECT_EQ(json::parse(lines[0])["device"], "HomeBox2");
  // A relayed event belongs to the peer's journal only; the relaying service keeps no copy.
  EXPECT_FALSE(fs::exists(home.path() / "presence.jsonl"));

  // A null event becomes {"device": ...}: the peer refuses it, and its text passes through.
  reply = workspace->post("/api/devices/peer/presence", R"(["agent",null])");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "kind must be act, say or done");
  reply = workspace->post("/api/devices/peer/presence",
                          R"({"seat":"Nope","event":{"kind":"say"}})");
  // The relay does not check the seat itself. The peer does, and its status and text come back
  // unchanged.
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
  // The lower bound sits just under the relay's 5 s timeout and shows that the 502 came from
  // waiting, not from a refused connection. The upper bound leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(4'900));
  EXPECT_LT(waited, std::chrono::seconds(9));
}

}  // namespace
}  // namespace qel::desktop::presence_test
