// The browser bridge in process: the lanes and their refusals with an injected delivery, the
// grant lookup, the journal and presence lines, and the real exchange with a fake daemon in
// each of its modes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/http/loopback_peer.h"
#include "desktop/tests/support/presence_listener.h"
#include "desktop/tests/support/service_process.h"
#include "desktop/vesk/browse.h"
#include "desktop/vesk/rail.h"
#include "desktop/vesk/tests/support/fake_daemon.h"

namespace qel::desktop::vesk_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using presence_test::LineListener;
using testing::PrivateDir;
using testing::read_file;
using testing::write_file;
using vesk::BrowseAnswer;
using vesk::RailError;
using vesk::RailResult;

const std::string TOKEN = "tok-3f9a1c7e5b";
// Must match the text in RailError::uncertain() to the letter.
const std::string UNCERTAIN = "Browser delivery outcome unknown; do not retry automatically";

// A private QEL_HOME for each test, with the daemon token and a grant for "agent".
class Bridge : public ::testing::Test {
 protected:
  // The address and gated home variables are cleared because the Rail tests set them and leave
  // them set in the process.
  void SetUp() override {
    ::setenv("QEL_HOME", home.path().c_str(), 1);
    ::unsetenv("QEL_VESK_GATED_HOME");
    ::unsetenv("QEL_VESK_ADDR");
    ::unsetenv("QEL_VESK_GATED_ADDR");
    // The blanks and the newline around the token make the tests that expect the bare TOKEN cover
    // the trimming too.
    write_file(home.path() / "vesk.token", "  " + TOKEN + "\n");
    grant("agent", vesk::now() + 600);
  }
  void TearDown() override { ::unsetenv("QEL_HOME"); }

  // Adds to the grants written so far and rewrites the whole file, so the grant from SetUp stays
  // in force beside the new one.
  void grant(const std::string& seat, std::uint64_t until, const std::string& scope = "browser") {
    grants.push_back({{"seat", seat}, {"scope", scope}, {"until", until}});
    write_file(home.path() / "grants.json", json{{"grants", grants}}.dump());
  }

  // No file means no lines. Only text ending in a newline is parsed, so a record written without
  // one would be missing from the result.
  std::vector<json> journal() {
    std::vector<json> lines;
    if (!fs::exists(home.path() / "vesk-remote.jsonl")) return lines;
    std::string content = read_file(home.path() / "vesk-remote.jsonl");
    std::size_t at = 0;
    for (std::size_t end; (end = content.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(json::parse(content.substr(at, end - at)));
    }
    return lines;
  }

  // A delivery that records what it was given and answers `result`.
  vesk::Delivery recording(RailResult result) {
    // The result is copied into the delivery, which gives the same answer on each call. It also
    // holds the fixture's pointer, so it must not outlive the test.
    return [this, result](const json& command, bool gated) {
      delivered.push_back({command, gated});
      return result;
    };
  }

  PrivateDir home;
  json grants = json::array();
  std::vector<std::pair<json, bool>> delivered;
};

// The delivery would succeed if it were reached, so a check that let a command through would show
// in `delivered`.
TEST_F(Bridge, RefusesBadSeatsCommandsAndSignedMetadataBeforeAnything) {
  auto deliver = recording(std::pair{std::uint16_t{200}, json::object()});
  // In turn: a capital letter, a seat of 33 characters, a command that is no object, an action
  // that is no string, and `signed` without `grant`. The last uses a seat with a live grant, so
  // the key alone causes the 403.
  struct Case {
    std::string seat;
    json command;
    int status;
    const char* text;
  } cases[] = {
      {"Agent", {{"action", "read"}}, 400, "invalid seat"},
      {std::string(33, 'a'), {{"action", "read"}}, 400, "invalid seat"},
      {"agent", "navigate", 400, "cmd needs an action"},
      {"agent", {{"action", 5}}, 400, "cmd needs an action"},
      {"agent", {{"action", "read"}, {"signed", {{"by", "me"}}}}, 403,
       "Browser authority metadata must come from the gated broker"},
  };
  for (const Case& c : cases) {
    BrowseAnswer answer = vesk::browse_using(c.seat, c.command, deliver);
    EXPECT_EQ(answer.status, c.status) << c.text;
    EXPECT_EQ(answer.text, c.text);
  }
  EXPECT_TRUE(delivered.empty());
  // These refusals return before the code that writes to the journal.
  EXPECT_TRUE(journal().empty());
}

TEST_F(Bridge, WithoutAGrantTheSeatIsRefusedAnnouncedAndJournaled) {
  // Has to listen before the command runs, because the line is pushed while browse_using is
  // working.
  LineListener listener(home.path() / "presence.sock");
  auto deliver = recording(std::pair{std::uint16_t{200}, json::object()});
  BrowseAnswer answer = vesk::browse_using("stranger", {{"action", "click"}}, deliver);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.text,
            "stranger has no browser grant on this device; the person here runs: qel-vesk grant "
            "stranger browser 60m");
  EXPECT_TRUE(delivered.empty());
  // Compared as exact text: nlohmann::json keeps object keys sorted, so the order kind, say, seat
  // is fixed.
  EXPECT_EQ(listener.wait_lines(1),
            std::vector<std::string>{"{\"kind\":\"say\",\"say\":\"asks to use your browser "
                                     "\xC2\xB7 qel-vesk grant <seat> browser 60m\",\"seat\":"
                                     "\"stranger\"}"});
  auto lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "refused: no grant");
  EXPECT_EQ(lines[0]["seat"], "stranger");
  EXPECT_EQ(lines[0]["action"], "click");
  // The keys are at, seat, action and outcome; there is no `ms`, since nothing was delivered.
  EXPECT_EQ(lines[0].size(), 4u);
  struct stat status {};
  ASSERT_EQ(::stat((home.path() / "vesk-remote.jsonl").c_str(), &status), 0);
  // Readable and writable by the owner only. The mask also takes in the set-id and sticky bits, so
  // none of those may be set either.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(Bridge, GrantLookup) {
  const std::uint64_t now = vesk::now();
  grant("edge", now);                 // ends this second: does not count
  grant("other", now + 100, "mail");  // another scope
  grant("two", now + 50);
  // The later end wins, so the seat has about 300 seconds left and not 50; the two are not added
  // up.
  grant("two", now + 300);
  EXPECT_FALSE(vesk::granted("edge", "browser"));
  EXPECT_FALSE(vesk::granted("other", "browser"));
  EXPECT_FALSE(vesk::granted("nobody", "browser"));
  auto left = vesk::granted("two", "browser");
  ASSERT_TRUE(left);
  // granted reads the clock itself, after `now` was taken, so a second may have passed in between.
  EXPECT_GE(*left, 299u);
  EXPECT_LE(*left, 300u);
  // Broken JSON must give none and must not throw.
  write_file(home.path() / "grants.json", "{not json");
  EXPECT_FALSE(vesk::granted("two", "browser"));
  // Valid JSON, but `grants` is an object where an array is required.
  write_file(home.path() / "grants.json", R"({"grants":{"seat":"two"}})");
  EXPECT_FALSE(vesk::granted("two", "browser"));
}

TEST_F(Bridge, OrdinaryLaneMarksTheCommandAnnouncesItAndJournalsTheOutcome) {
  LineListener listener(home.path() / "presence.sock");
  auto deliver = recording(std::pair{std::uint16_t{200}, json{{"ok", true}}});
  const std::string text = "héllo wörld!";  // 12 characters, 14 bytes
  // The caller brings its own `agent` and `wait`; the command that reaches the delivery must have
  // both overwritten.
  BrowseAnswer answer = vesk::browse_using(
      "agent", {{"action", "type"}, {"text", text}, {"agent", "x"}, {"wait", false}}, deliver);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.is_json());
  EXPECT_EQ(answer.value, json({{"ok", true}}));
  ASSERT_EQ(delivered.size(), 1u);
  // False is the ordinary lane; the command has no `grant` key.
  EXPECT_FALSE(delivered[0].second);
  EXPECT_EQ(delivered[0].first,
            json({{"action", "type"}, {"text", text}, {"agent", "agent"}, {"wait", true}}));
  EXPECT_EQ(json::parse(listener.wait_lines(1).at(0))["say"], "typing 12 characters");
  auto lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "rail 200");
  // Unlike the announcement, the journal counts bytes: é and ö take two each in UTF-8, so 12
  // characters make 14.
  EXPECT_EQ(lines[0]["text_len"], 14);
  // The key is present with null when the command has no url, so a line of this lane has the same
  // keys for each action.
  EXPECT_EQ(lines[0]["url"], nullptr);
  // SetUp granted 600 seconds; one may have ticked away before the lookup.
  EXPECT_GE(lines[0]["grant_left_s"].get<std::uint64_t>(), 599u);
  EXPECT_TRUE(lines[0]["ms"].is_number_unsigned());
  EXPECT_EQ(lines[0]["seat"], "agent");
  // The keys are at, seat, action, url, text_len, outcome, ms and grant_left_s. A new field in the
  // record has to be counted here.
  EXPECT_EQ(lines[0].size(), 8u);
}

// Runs the same delivery result through both lanes. The lanes differ only where the delivery
// fails: the ordinary one answers 503, the gated one a 200 with an `ok` false object. A reply from
// the daemon looks the same in both.
TEST_F(Bridge, DeliveryOutcomesMapToAnswersInBothLanes) {
  // `outcome` is what the ordinary lane journals and `gated_outcome` what the signed lane
  // journals: for a 404 these are "rail 404" and "transport 404".
  struct Case {
    const char* what;
    RailResult result;
    BrowseAnswer ordinary;
    BrowseAnswer gated;
    const char* outcome;
    const char* gated_outcome;
  } cases[] = {
      {"undelivered", RailError::undelivered("qel-vesk is not running on this device"),
       {503, nullptr, "qel-vesk is not running on this device"},
       {200,
        {{"code", "not_delivered"},
         {"error", "qel-vesk is not running on this device"},
         {"ok", false},
         {"status", "refused"}},
        ""},
       "qel-vesk is not running on this device", "refused"},
      {"uncertain (the 90 s read time-out among others)", RailError::uncertain(),
       {503, nullptr, UNCERTAIN},
       {200,
        {{"error", "Signed browser delivery is unknown; do not retry automatically"},
         {"ok", false},
         {"status", "unknown"}},
        ""},
       UNCERTAIN.c_str(), "unknown"},
      {"daemon refusal", std::pair{std::uint16_t{404}, json{{"error", "no tab"}}},
       {404, nullptr, "{\"error\":\"no tab\"}"}, {404, nullptr, "{\"error\":\"no tab\"}"},
       "rail 404", "transport 404"},
      {"success without a status", std::pair{std::uint16_t{200}, json::array({1})},
       {200, json::array({1}), ""}, {200, json::array({1}), ""}, "rail 200", "unknown"},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so index 0 is the ordinary delivery and index 1 the gated one.
    delivered.clear();
    BrowseAnswer ordinary = vesk::browse_using(
        "agent", {{"action", "navigate"}, {"url", "https://example.org/"}}, recording(c.result));
    EXPECT_EQ(ordinary.status, c.ordinary.status) << c.what;
    EXPECT_EQ(ordinary.text, c.ordinary.text) << c.what;
    EXPECT_EQ(ordinary.value, c.ordinary.value) << c.what;
    // `signed` is accepted here because `grant` stands beside it; without `grant` the same key is
    // refused with 403.
    BrowseAnswer gated = vesk::browse_using(
        "agent", {{"action", "read"}, {"grant", "signed-grant"}, {"signed", 1}},
        recording(c.result));
    EXPECT_EQ(gated.status, c.gated.status) << c.what;
    EXPECT_EQ(gated.text, c.gated.text) << c.what;
    EXPECT_EQ(gated.value, c.gated.value) << c.what;
    ASSERT_EQ(delivered.size(), 2u);
    // True is the gated lane.
    EXPECT_TRUE(delivered[1].second);
    EXPECT_EQ(delivered[1].first,  // unchanged: no agent, no wait
              json({{"action", "read"}, {"grant", "signed-grant"}, {"signed", 1}}));
    auto lines = journal();
    // The journal is not emptied between cases. Each case adds two lines, the ordinary one first,
    // so the last two belong to this case.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2]["outcome"], c.outcome) << c.what;
    EXPECT_EQ(lines[lines.size() - 2]["url"], "https://example.org/");
    const json& signed_line = lines.back();
    EXPECT_EQ(signed_line["outcome"], c.gated_outcome) << c.what;
    EXPECT_EQ(signed_line["lane"], "signed");
    EXPECT_FALSE(signed_line.contains("seat"));
    // The keys are at, lane, action, outcome and ms.
    EXPECT_EQ(signed_line.size(), 5u);
  }
}

// Needs no fixture, since describe reads nothing but the command. The odd cases are a missing url,
// a text that is no string and so counts 0 characters, an action without a sentence of its own,
// and an action that is no string.
TEST(BridgeDescribe, SaysWhatTheCommandDoes) {
  struct Case {
    json command;
    const char* text;
  } cases[] = {
      {{{"action", "navigate"}, {"url", "https://a.example/"}}, "opening https://a.example/"},
      {{{"action", "navigate"}}, "opening a page"},
      {{{"action", "type"}, {"text", 5}}, "typing 0 characters"},
      {{{"action", "click"}}, "clicking in your browser"},
      {{{"action", "snapshot"}}, "reading the page"},
      {{{"action", "read"}}, "reading the page"},
      {{{"action", "scroll"}}, "scroll in your browser"},
      {{{"action", 1}}, "act in your browser"},
  };
  for (const Case& c : cases) EXPECT_EQ(vesk::describe(c.command), c.text);
}

// The real exchange against the fake daemon.
class Rail : public Bridge {
 protected:
  // Points the chosen lane at the daemon through its environment variable, which stays set for
  // later calls in the same test. rail_within is called directly so that a test can shorten the
  // read time-out.
  RailResult send(FakeDaemon& daemon, bool gated = false,
                  std::chrono::milliseconds timeout = vesk::READ_TIMEOUT) {
    ::setenv(gated ? "QEL_VESK_GATED_ADDR" : "QEL_VESK_ADDR", daemon.address().c_str(), 1);
    return vesk::rail_within({{"action", "read"}, {"agent", "agent"}}, gated, timeout);
  }
  // Checks the kind and the text, since callers of the ordinary lane see only the text.
  static bool uncertain(const RailResult& result) {
    return !result && result.error().kind == RailError::Kind::uncertain &&
           result.message() == UNCERTAIN;
  }
  // Gives back the message, so that a failed comparison prints what came; any other result gives a
  // marker that equals none of the expected messages.
  static std::string undelivered(const RailResult& result) {
    if (result || result.error().kind != RailError::Kind::undelivered) return "<not undelivered>";
    return result.message();
  }
};

TEST_F(Rail, SendsTheExactRequestAndReadsTheReply) {
  // The blanks around the JSON show that the body may be padded.
  FakeDaemon daemon(FakeDaemon::Mode::answer, 200, R"( {"ok":true} )");
  RailResult result = send(daemon);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(result->first, 200);
  EXPECT_EQ(result->second, json({{"ok", true}}));
  // The command as dumped: keys in sorted order and no spaces, 33 bytes, which is also the
  // Content-Length.
  const std::string body = R"({"action":"read","agent":"agent"})";
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0],
            "POST /api/browse/cmd HTTP/1.1\r\nHost: " + daemon.address() +
                "\r\nAuthorization: Bearer " + TOKEN +
                "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);

  // The gated lane: its own token, address and path.
  PrivateDir gated_home;
  ::setenv("QEL_VESK_GATED_HOME", gated_home.path().c_str(), 1);
  // Differs from TOKEN, so the check on the header below shows that the gated home's file was
  // read.
  write_file(gated_home.path() / "vesk.token", "gated-token");
  FakeDaemon broker(FakeDaemon::Mode::answer, 409, R"({"status":"denied"})");
  result = send(broker, true);
  // A 409 is still a result and not a RailError: the exchange succeeds whenever a status and a
  // JSON body come back.
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(result->first, 409);
  // The 39 characters are the whole request line, its line break and the first letter of the Host
  // header.
  EXPECT_EQ(broker.requests().at(0).substr(0, 39), "POST /api/browse/signed-cmd HTTP/1.1\r\nH");
  EXPECT_NE(broker.requests()[0].find("Bearer gated-token\r\n"), std::string::npos);
}

// Each of these faults comes after the request was sent, so the command may have run and the
// answer must not be undelivered.
TEST_F(Rail, ReplyFaultsAreUncertain) {
  FakeDaemon closing(FakeDaemon::Mode::close_silently);
  EXPECT_TRUE(uncertain(send(closing)));
  FakeDaemon headless(FakeDaemon::Mode::no_blank_line);
  EXPECT_TRUE(uncertain(send(headless)));
  // The reply passes REPLY_LIMIT and is cut, so its JSON is never closed and does not parse.
  FakeDaemon huge(FakeDaemon::Mode::huge);
  EXPECT_TRUE(uncertain(send(huge)));
  // The status 200 alone is not enough: an empty body is no JSON.
  FakeDaemon empty(FakeDaemon::Mode::answer, 200, "");
  EXPECT_TRUE(uncertain(send(empty)));
  FakeDaemon silent(FakeDaemon::Mode::silent);
  auto start = std::chrono::steady_clock::now();
  // The daemon keeps the connection open without a byte, so only the time-out of 300 ms ends the
  // read.
  EXPECT_TRUE(uncertain(send(silent, false, std::chrono::milliseconds(300))));
  // The bound lies far above the 300 ms and far below the default of 90 s, so it fails if the
  // given time-out is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // An unreadable status does not make the outcome uncertain as long as the body parses; 502 takes
  // its place.
  FakeDaemon odd(FakeDaemon::Mode::bad_status, 200, R"({"x":1})");
  RailResult result = send(odd);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(result->first, 502);
  EXPECT_EQ(result->second, json({{"x", 1}}));
}

TEST_F(Rail, RefusalsBeforeAnyByteIsSent) {
  FakeDaemon daemon;
  ::setenv("QEL_VESK_ADDR", daemon.address().c_str(), 1);
  // The token file and the address variable are read anew on each call, so a change made below
  // counts from the next call.
  auto rail = [] { return vesk::rail({{"action", "read"}}, false); };

  fs::remove(home.path() / "vesk.token");
  EXPECT_EQ(undelivered(rail()), "qel-vesk is not paired on this device");
  // The token file is read before the socket is made, so the daemon has not been touched.
  EXPECT_EQ(daemon.connections(), 0);
  // With no writer, a plain open of a FIFO for reading would hang the test here.
  ASSERT_EQ(::mkfifo((home.path() / "vesk.token").c_str(), 0600), 0);  // never blocks
  EXPECT_EQ(undelivered(rail()), "qel-vesk is not paired on this device");
  fs::remove(home.path() / "vesk.token");

  // In turn: nothing but white space, one byte over the limit, and a blank inside the token.
  for (const std::string& content :
       {std::string(" \n\t "), std::string(257, 'a'), std::string("tok en")}) {
    write_file(home.path() / "vesk.token", content);
    EXPECT_EQ(undelivered(rail()), "invalid Vesk credential");
  }
  // The daemon's thread records a request only after it sees the close, which can be later than
  // rail() returns. The loop therefore waits for the three records, giving up after 60 s.
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       daemon.requests().size() < 3 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One for each of the three bad tokens; the two calls without a readable token file made no
  // connection.
  EXPECT_EQ(daemon.connections(), 3);  // opened and closed without a byte
  for (const std::string& request : daemon.requests()) EXPECT_EQ(request, "");
  // Exactly at the limit, which counts the spaces too; 250 letters remain as the token.
  write_file(home.path() / "vesk.token", std::string(250, 'a') + "      ");  // 256 bytes in all
  EXPECT_TRUE(rail());

  // The address must be numeric, so a host name is invalid even when it means this machine, and an
  // IPv4 loopback address in IPv6-mapped form is not accepted as loopback.
  struct Address {
    const char* value;
    const char* text;
  } addresses[] = {
      {"10.0.0.5:7433", "Vesk must use a loopback address"},
      {"localhost:7433", "invalid Vesk address"},
      {"[::ffff:127.0.0.1]:7433", "Vesk must use a loopback address"},
  };
  for (const Address& address : addresses) {
    ::setenv("QEL_VESK_ADDR", address.value, 1);
    EXPECT_EQ(undelivered(rail()), address.text) << address.value;
  }
  // A port of our own, bound and never listening: a connection to it is always refused.
  int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof any;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  // Reads back the port the kernel chose. The socket stays open until the check is done, so no
  // other program can take that port.
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&any), &length), 0);
  ::setenv("QEL_VESK_ADDR", ("127.0.0.1:" + std::to_string(ntohs(any.sin_port))).c_str(), 1);
  EXPECT_EQ(undelivered(rail()), "qel-vesk is not running on this device");
  ::close(closed);

  // Skips only the rest of the test; the checks above have already run.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's daemon needs root";
  ForeignDaemon foreign;
  ASSERT_TRUE(foreign.ready());
  ::setenv("QEL_VESK_ADDR", foreign.address().c_str(), 1);
  // The connection itself succeeds, but the listener belongs to user 65534, so the call ends
  // before the token is sent, with the same message as for a port where nothing listens.
  EXPECT_EQ(undelivered(rail()), "qel-vesk is not running on this device");

  // Once the foreign side has answered and closed, its end is no live connection, and the kernel
  // soon lists it as a time-wait entry of uid 0: that is nobody's, least of all root's.
  int early = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(foreign.port()));
  ASSERT_EQ(::connect(early, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  char drained[256];
  // Reads until the foreign side closes, so the lookup below cannot find the connection still
  // live.
  while (::read(early, drained, sizeof drained) > 0) {
  }
  EXPECT_EQ(loopback_peer_uid(early), std::nullopt);
  ::close(early);
}

// Uses browse with the real delivery, so the token is truly sent while the journal and the
// presence line are written.
TEST_F(Rail, TheTokenStaysOutOfEveryFile) {
  FakeDaemon daemon;
  ::setenv("QEL_VESK_ADDR", daemon.address().c_str(), 1);
  LineListener listener(home.path() / "presence.sock");
  BrowseAnswer answer = vesk::browse("agent", {{"action", "navigate"}, {"url", "https://x.example/"}});
  EXPECT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(journal().at(0)["outcome"], "rail 200");
  // Waits for the announcement, so that the loop over the lines below does not run on an empty
  // list.
  listener.wait_lines(1);
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    // The token file itself has to hold the token; anything that is not a regular file, such as
    // the socket, is passed over.
    if (!entry.is_regular_file() || entry.path().filename() == "vesk.token") continue;
    EXPECT_EQ(read_file(entry.path()).find(TOKEN), std::string::npos) << entry.path();
  }
  for (const std::string& line : listener.lines()) EXPECT_EQ(line.find(TOKEN), std::string::npos);
}

}  // namespace
}  // namespace qel::desktop::vesk_test
