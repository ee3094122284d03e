// The event and conversation routes of the real service: unbound answers, the checks that
// turn every doubtful binding into the generic failure, and reading a transcript through them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "desktop/tests/support/service_process.h"
#include "support/transcript_writer.h"

namespace qel::desktop::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace agent_log::testing;

// Runs one real service for the whole suite and steers it through files on disk. Before each test
// the agent files are removed and the transcript is emptied; a test then binds SESSION to that
// transcript and asks the routes over HTTP. The service is not restarted between these steps, so a
// changed binding, bridge record or transcript has to show in the next reply. The fixture's
// helpers build the binding, fetch and parse replies, and check that both routes fail with the
// same sentence.
const std::string SESSION = "0123456789abcdef0123456789ABCDEF";
// Compared with the whole body, so a reply that also named the failing check would not pass.
const std::string GENERIC =
    "Operation failed; no automatic retry. Check the session before sending input again.";

class AgentRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new ServiceFiles();
    service_ = new ServiceProcess(files_->base_options());
    ASSERT_TRUE(service_->wait_ready()) << service_->err();
  }
  // The service goes first, because it was started with options taken from files_ and works in
  // that state directory.
  static void TearDownTestSuite() {
    delete service_;
    delete files_;
  }
  // Tests leave links, a foreign file or a FIFO under these names. remove_all removes a link
  // itself rather than its target and accepts a missing path, so one call covers each leftover.
  void SetUp() override {
    fs::remove_all(state() / "agents.json");
    fs::remove_all(state() / "codex-bridge");
    transcript_ = files_->root.path() / "transcript.jsonl";
    fs::remove_all(transcript_);
    write_file(transcript_, "");
  }
  static fs::path state() { return files_->state_dir; }

  static Reply get(const std::string& target) {
    return exchange(service_->port(), request_text(*service_, "GET", target));
  }
  // A status other than 200 is recorded without stopping the test. Parsing runs with exceptions
  // off, so a body that is not JSON gives a discarded value instead of a throw here.
  static json get_json(const std::string& target) {
    Reply reply = get(target);
    EXPECT_EQ(reply.status, 200) << target << " " << reply.body;
    return json::parse(reply.body, nullptr, false);
  }
  // Replaces the whole file, so one session is bound at a time. The doubled braces around the
  // session make an object with one member, not an array.
  void bind(const json& binding, const std::string& session = SESSION) {
    write_file(state() / "agents.json",
               json({{"schema", "qel.agents.v1"}, {"sessions", {{session, binding}}}}).dump());
  }
  // An empty mind leaves the member out instead of writing an empty string.
  json binding(const std::string& mind = "") const {
    json b = {{"kind", "claude-jsonl"}, {"path", transcript_.string()}};
    if (!mind.empty()) b["mind"] = mind;
    return b;
  }
  void expect_generic_failure(const std::string& why) {
    for (const char* route : {"events", "conversation"}) {
      Reply reply = get("/api/sessions/" + SESSION + "/" + route);
      EXPECT_EQ(reply.status, 400) << why << " " << route;
      EXPECT_EQ(reply.body, GENERIC) << why << " " << route;
    }
  }

  static ServiceFiles* files_;
  static ServiceProcess* service_;
  fs::path transcript_;
};

ServiceFiles* AgentRoutes::files_ = nullptr;
ServiceProcess* AgentRoutes::service_ = nullptr;

TEST_F(AgentRoutes, UnboundSessionsAndRefusedRequests) {
  const std::string events = "/api/sessions/" + SESSION + "/events";
  const std::string pages = "/api/sessions/" + SESSION + "/conversation";
  EXPECT_EQ(get(events).body, R"({"bound":false,"events":[],"next":0})");
  EXPECT_EQ(get(pages).body, R"({"before":0,"bound":false,"hasMore":false,"messages":[]})");
  // The file now exists and is well formed but lacks SESSION, which still counts as unbound and
  // not as a failure. The cursor 7 is not echoed: next stays 0.
  bind(binding(), std::string(32, 'f'));  // another session only
  EXPECT_EQ(get(events + "?after=7&unknown=x").body, R"({"bound":false,"events":[],"next":0})");
  EXPECT_EQ(get(pages + "?before=9").body,
            R"({"before":0,"bound":false,"hasMore":false,"messages":[]})");

  // SESSION has 32 hex digits. The first id has 31 characters; the second has 32 again but ends in
  // a letter that is no hex digit.
  for (const std::string& id : {SESSION.substr(1), SESSION.substr(1) + "g"}) {
    for (const char* route : {"events", "conversation"}) {
      Reply reply = get("/api/sessions/" + id + "/" + route);
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, GENERIC);
    }
  }
  // A negative number, a word, a fraction and a repeated parameter fail while the query is
  // decoded, so the answer is the decoder's sentence and not GENERIC.
  for (const std::string& target : {events + "?after=-1", events + "?tail=x", pages + "?before=1.5",
                                    events + "?after=1&after=2"}) {
    Reply reply = get(target);
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
  }
}

TEST_F(AgentRoutes, DoubtfulBindingsFailGenerically) {
  const fs::path agents = state() / "agents.json";
  bind(binding());
  ::chmod(agents.c_str(), 0640);
  expect_generic_failure("agents.json 0640");

  bind(binding());
  fs::rename(agents, state() / "real-agents.json");
  fs::create_symlink(state() / "real-agents.json", agents);
  expect_generic_failure("agents.json a symlink");
  fs::remove(agents);

  bind(binding());
  // Giving a file to another user needs root privileges on Linux; without them the test stops
  // here.
  ASSERT_EQ(::chown(agents.c_str(), 65534, 65534), 0);
  expect_generic_failure("agents.json of another user");

  write_file(agents,
             json({{"schema", "qel.agents.v1"}, {"sessions", {{SESSION, binding()}}}, {"extra", 1}})
                 .dump());
  expect_generic_failure("extra top-level key");
  json extra = binding();
  extra["note"] = "x";
  bind(extra);
  expect_generic_failure("extra binding key");
  write_file(agents,
             json({{"schema", "qel.agents.v2"}, {"sessions", {{SESSION, binding()}}}}).dump());
  expect_generic_failure("other schema");
  // Written as raw text because a json object holds a key once and could not produce the repeated
  // "sessions".
  write_file(agents, R"({"schema":"qel.agents.v1","sessions":{},"sessions":{}})");
  expect_generic_failure("repeated key");
  json other_kind = binding();
  other_kind["kind"] = "codex-jsonl";
  bind(other_kind);
  expect_generic_failure("other kind");
  bind({{"kind", "claude-jsonl"}, {"path", "transcript.jsonl"}});
  expect_generic_failure("relative path");

  bind(binding());
  ASSERT_EQ(::chown(transcript_.c_str(), 65534, 65534), 0);
  expect_generic_failure("foreign transcript");
  fs::remove(transcript_);
  expect_generic_failure("missing transcript");
  fs::create_directory(transcript_);
  expect_generic_failure("transcript a folder");
  fs::remove(transcript_);
  ASSERT_EQ(::mkfifo(transcript_.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // limit covers the requests to both routes, so neither may wait on the open.
  auto started = std::chrono::steady_clock::now();
  expect_generic_failure("transcript a FIFO");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(AgentRoutes, EventsThroughTheRouteWithTheirMind) {
  const fs::path own = files_->root.path() / "own.jsonl";
  // The transcript may be readable by others (0644), while agents.json is refused at 0640.
  write_file(own,
             user_text("hi") + assistant_items(json::array({tool_use(
                                   "toolu_1", "Bash", {{"timeout", 5}, {"command", "ls"}})})),
             0644);
  fs::remove(transcript_);
  fs::create_symlink(own, transcript_);  // a transcript reached through a link is fine
  const std::string events = "/api/sessions/" + SESSION + "/events";

  bind(binding("builder-7"));
  json reply = get_json(events);
  EXPECT_EQ(reply["bound"], true);
  EXPECT_EQ(reply["mind"], "builder-7");
  ASSERT_EQ(reply["events"].size(), 2u);
  // A pinned value for the tool call, the second event; a change in how sig is derived shows up
  // here.
  EXPECT_EQ(reply["events"][1]["sig"], "556f513c0f11");
  // The last line is complete, so the cursor reaches the end. Both numbers are the size of the
  // file behind the link.
  EXPECT_EQ(reply["next"], fs::file_size(own));
  EXPECT_EQ(reply["size"], fs::file_size(own));

  // No usable mind in the binding: the bridge record names it, if private and matching.
  bind(binding("Upper"));
  // The record is tied to the binding twice: its file name carries the session and its projection
  // repeats the bound path.
  json record = {{"schema", "qel.codex-bridge.v1"},
                 {"session", SESSION},
                 {"projection", transcript_.string()},
                 {"seat", "codex-seat"}};
  fs::create_directories(state() / "codex-bridge");
  const fs::path record_path = state() / "codex-bridge" / (SESSION + ".json");
  write_file(record_path, record.dump());
  EXPECT_EQ(get_json(events)["mind"], "codex-seat");
  ::chmod(record_path.c_str(), 0644);
  EXPECT_TRUE(get_json(events)["mind"].is_null());
  // The projection now names the link's target instead of the bound path, which does not match
  // even though both lead to the same file. The mode is put back to 0600 so that it cannot be the
  // cause.
  record["projection"] = own.string();
  write_file(record_path, record.dump(), 0600);
  ::chmod(record_path.c_str(), 0600);
  EXPECT_TRUE(get_json(events)["mind"].is_null());
  // A mind of 41 letters is not used either, and the record still names the other path, so the
  // mind is null while the events are still served.
  bind(binding(std::string(41, 'm')));
  EXPECT_TRUE(get_json(events)["mind"].is_null());
}

TEST_F(AgentRoutes, PollingFollowsCompleteLines) {
  bind(binding());
  const std::string events = "/api/sessions/" + SESSION + "/events";
  std::string a = user_text("a"), b = user_text("b");
  // One whole line and the first 5 bytes of the next. The cursor stops at a.size(), so the next
  // poll reads the second line from its start once it is complete.
  write_file(transcript_, a + b.substr(0, 5));
  json reply = get_json(events + "?after=0");
  EXPECT_EQ(reply["events"].size(), 1u);
  EXPECT_EQ(reply["next"], a.size());
  std::ofstream(transcript_, std::ios::app) << b.substr(5);
  // A tail of 1 byte would hold no whole line; the event still arrives, so a cursor above 0 takes
  // precedence over tail.
  reply = get_json(events + "?after=" + std::to_string(a.size()) + "&tail=1");
  EXPECT_EQ(reply["events"].size(), 1u);
  EXPECT_EQ(reply["next"], a.size() + b.size());
  // The tail window skips the first line it touches, even one it starts exactly on.
  reply = get_json(events + "?tail=" + std::to_string(b.size()));
  EXPECT_TRUE(reply["events"].empty());
  // One byte more makes the window start on the line break that ends the first line. That
  // remainder is skipped and the second line is read whole.
  reply = get_json(events + "?tail=" + std::to_string(b.size() + 1));
  EXPECT_EQ(reply["events"].size(), 1u);

  std::string many;
  for (int i = 0; i < 3000; ++i) many += a;
  write_file(transcript_, many);
  reply = get_json(events);
  EXPECT_EQ(reply["events"].size(), 2000u);
  EXPECT_EQ(reply["next"], 2000 * a.size());
  reply = get_json(events + "?after=" + reply["next"].dump());
  EXPECT_EQ(reply["events"].size(), 1000u);
  EXPECT_EQ(reply["next"], many.size());
}

TEST_F(AgentRoutes, ConversationPagesReachEveryOlderMessage) {
  bind(binding());
  std::string all;
  for (int i = 0; i < 40; ++i) all += user_text(std::to_string(i) + std::string(100'000, '.'));
  // The newest line is a 3 MiB message that is not among the 40 expected below, so paging has to
  // get past it to reach the older ones.
  all += assistant_items(json::array({text_item(std::string(3 * 1024 * 1024, 'z'))}));
  write_file(transcript_, all);
  const std::string pages = "/api/sessions/" + SESSION + "/conversation";
  std::vector<std::string> seen;
  std::string target = pages;
  // The bound ends the test even if the cursor stopped moving while hasMore stayed true.
  for (int page = 0; page < 20; ++page) {
    json reply = get_json(target);
    std::vector<std::string> texts;
    for (const auto& message : reply["messages"]) texts.push_back(message["text"]);
    // Pages run from new to old but each lists its messages from old to new, so a page goes in
    // front of what was collected.
    seen.insert(seen.begin(), texts.begin(), texts.end());
    if (!reply["hasMore"].get<bool>()) break;
    target = pages + "?before=" + reply["before"].dump();
  }
  ASSERT_EQ(seen.size(), 40u);
  // The dot keeps message 1 from being mistaken for 10 to 19.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(seen[i].starts_with(std::to_string(i) + ".")) << i;
}

}  // namespace
}  // namespace qel::desktop::testing
