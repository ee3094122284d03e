// The Brannic write routes and the message-state route of the real service against a stand-in
// `bn`: the post rules that run nothing, the post with its read-back, every doubtful outcome as
// "retry the same message", reactions with their operation id, the history pages, the shared
// view, and the delivery step of a posted reply.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/brannic_service.h"

namespace qel::desktop::testing {
namespace {

using decide::testing::FakeBn;
using nlohmann::json;
using Runs = std::vector<std::vector<std::string>>;

constexpr const char* RETRY = "Delivery unconfirmed; retry the same message";
const std::string OP = "op-12345678";

class BrannicWrites : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new BrannicService();
    ASSERT_TRUE(shared_->service->wait_ready()) << shared_->service->err();
  }
  static void TearDownTestSuite() { delete shared_; }
  void SetUp() override {
    for (const auto& entry : std::filesystem::directory_iterator(bn().home())) {
      if (entry.path().filename() != "config.json") std::filesystem::remove_all(entry.path());
    }
    bn().document("{}");
    // A post of "hello" in ops that `bn` signs and reads back as sent.
    bn().document_for("doc-say", R"({"ok":true,"signed":true,"id":"MSG-9"})");
    readback({{"content", "hello"}});
  }
  // Starts from the message that confirms a plain "hello" and overwrites just the members given,
  // so a test names the one thing that differs.
  static void readback(const json& changes) {
    json message = {{"id", "MSG-9"}, {"channel", "ops"}, {"author", "owner"}, {"content", "hello"}};
    message.update(changes);
    bn().document_for("get-MSG-9", message.dump());
  }
  static const FakeBn& bn() { return shared_->bn; }
  static Reply say(const json& body, const std::string& room = "ops") {
    return shared_->post("/api/brannic/rooms/" + room + "/say", body.dump());
  }
  static Reply react(const json& body) { return shared_->post("/api/brannic/react", body.dump()); }
  static BrannicService* shared_;
};

BrannicService* BrannicWrites::shared_ = nullptr;

TEST_F(BrannicWrites, PostRulesAnswerNotSentWithoutARun) {
  const std::string not_sent = R"({"error":"Invalid room message","not_sent":true,"ok":false})";
  // The first text is blank, counting U+2003, a Unicode space given as three bytes. The second is
  // one byte over 32768. The third needs its explicit length 3, since the literal would otherwise
  // end at the zero byte. Then come an operation id of 7 characters, one with a dot, and a reply
  // id that starts with a dash.
  for (const json& body : {json{{"text", " \n\t\xe2\x80\x83"}, {"op_id", OP}},
                           json{{"text", std::string(32'769, 'x')}, {"op_id", OP}},
                           json{{"text", std::string("a\0b", 3)}, {"op_id", OP}},
                           json{{"text", "hello"}, {"op_id", "op-1234"}},
                           json{{"text", "hello"}, {"op_id", "op.12345678"}},
                           json{{"text", "hello"}, {"op_id", OP}, {"reply", "-MSG"}}}) {
    Reply reply = say(body);
    EXPECT_EQ(reply.status, 200) << body.dump().substr(0, 80);
    EXPECT_EQ(reply.body, not_sent) << body.dump().substr(0, 80);
  }
  EXPECT_TRUE(bn().runs().empty());

  // Text of exactly 32768 bytes and an operation id of 64 characters are accepted. The read-back
  // has to carry the same long text or the post would stay unconfirmed.
  readback({{"content", std::string(32'768, 'x')}});
  Reply longest = say({{"text", std::string(32'768, 'x')}, {"op_id", std::string(64, 'a')}});
  EXPECT_EQ(longest.status, 200);
  EXPECT_EQ(json::parse(longest.body)["ok"], true) << longest.body;
  // Two runs, the post and its read-back; the refused bodies above added none.
  EXPECT_EQ(bn().runs().size(), 2u);
}

TEST_F(BrannicWrites, BodiesAreDecodedFirst) {
  // A post body with an unknown member is refused, unlike a reaction body below. The other bodies
  // lack text, give text as a number, or lack the kind.
  Reply extra = say({{"text", "hello"}, {"op_id", OP}, {"mood", "x"}});
  EXPECT_EQ(extra.status, 422);
  EXPECT_EQ(say({{"op_id", OP}}).status, 422);
  EXPECT_EQ(say({{"text", 5}, {"op_id", OP}}).status, 422);
  EXPECT_EQ(react({{"room", "ops"}, {"id", "MSG-1"}}).status, 422);
  EXPECT_TRUE(bn().runs().empty());
  // A reaction body's unknown members are ignored; null `why` and null `reply` mean absent.
  bn().document_for("doc-react", R"({"ok":true,"signed":true,"id":"MSG-1","x":[1]})");
  Reply reaction = react({{"room", "ops"}, {"id", "MSG-1"}, {"kind", "go"}, {"why", nullptr},
                          {"extra", 1}});
  EXPECT_EQ(reaction.status, 200);
  EXPECT_EQ(reaction.body, R"({"id":"MSG-1","ok":true,"signed":true,"x":[1]})");
  EXPECT_EQ(say({{"text", "hello"}, {"op_id", OP}, {"reply", nullptr}}).status, 200);
}

TEST_F(BrannicWrites, PostIsConfirmedByItsReadBack) {
  Reply reply = say({{"text", "hello"}, {"op_id", OP}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"author":"owner","obs_id":"MSG-9","ok":true,"tags":["signed:ok"]})");
  // The "--" ends the options, so a room or text starting with a dash cannot be read as one. The
  // id the first run prints is the one the second run fetches.
  EXPECT_EQ(bn().runs(), (Runs{{"say", "--json", "--op-id", OP, "--", "ops", "hello"},
                               {"get", "MSG-9", "--json"}}));

  // A text ending in a line break is confirmed by a read-back without it, not with it.
  bn().clear_runs();
  // The trailing blank and tab reach `bn` unchanged, yet the read-back "hello" confirms the post:
  // the comparison disregards the trailing white space of the sent text.
  EXPECT_EQ(say({{"text", "hello \t"}, {"op_id", OP}}).status, 200);
  EXPECT_EQ(bn().runs()[0], (std::vector<std::string>{"say", "--json", "--op-id", OP, "--", "ops",
                                                      "hello \t"}));
  EXPECT_EQ(say({{"text", "hello\n"}, {"op_id", OP}}).status, 200);
  readback({{"content", "hello\n"}});
  Reply kept = say({{"text", "hello\n"}, {"op_id", OP}});
  EXPECT_EQ(kept.status, 502);
  EXPECT_EQ(kept.body, RETRY);
}

TEST_F(BrannicWrites, ReplyReadsTheAnsweredMessageFirst) {
  bn().document_for("get-MSG-1", R"({"id":"MSG-1","channel":"ops","author":"agent-1"})");
  // For a reply the read-back must also carry the tag that names the answered message.
  readback({{"tags", {"signed:ok", "reply:MSG-1"}}});
  Reply reply = say({{"text", "hello"}, {"op_id", OP}, {"reply", "MSG-1"}});
  EXPECT_EQ(reply.status, 200);
  // The answered message names no thread: nothing is delivered.
  EXPECT_EQ(
      reply.body,
      R"({"agent_delivery":{"state":"not_connected"},"author":"owner","obs_id":"MSG-9","ok":true,"tags":["signed:ok"]})");
  // MSG-1 is read twice: before the post to check that it belongs to the room, and after the
  // confirmed post for the delivery step.
  EXPECT_EQ(bn().runs(),
            (Runs{{"get", "MSG-1", "--json"},
                  {"say", "--json", "--op-id", OP, "--reply", "MSG-1", "--", "ops", "hello"},
                  {"get", "MSG-9", "--json"},
                  {"get", "MSG-1", "--json"}}));

  // Text, author and room still match, but without the reply tag the post is not confirmed as a
  // reply.
  readback({{"tags", {"signed:ok"}}});
  EXPECT_EQ(say({{"text", "hello"}, {"op_id", OP}, {"reply", "MSG-1"}}).body, RETRY);

  bn().clear_runs();
  // The answered message is in dev while the post goes to ops. This is found before the post is
  // run, so the answer can say for certain that nothing was sent.
  bn().document_for("get-MSG-1", R"({"id":"MSG-1","channel":"dev"})");
  Reply outside = say({{"text", "hello"}, {"op_id", OP}, {"reply", "MSG-1"}});
  EXPECT_EQ(outside.status, 200);
  EXPECT_EQ(outside.body,
            R"({"error":"Reply source is outside this room","not_sent":true,"ok":false})");
  EXPECT_EQ(bn().runs(), (Runs{{"get", "MSG-1", "--json"}}));
}

TEST_F(BrannicWrites, DoubtfulOutcomesAskForTheSameMessageAgain) {
  bn().document_for("doc-say", R"({"ok":true,"signed":false,"id":"MSG-9"})");
  Reply unsigned_post = say({{"text", "hello"}, {"op_id", OP}});
  EXPECT_EQ(unsigned_post.status, 502);
  EXPECT_EQ(unsigned_post.body, RETRY);
  EXPECT_EQ(bn().runs().size(), 1u) << "no read-back after an unsigned answer";

  // Text that is no JSON, an id that starts with a dash, and an ok that is the string "true" and
  // not a boolean: each leaves the outcome open.
  for (const char* answer : {"not json", R"({"ok":true,"signed":true,"id":"-x"})",
                             R"({"ok":"true","signed":true,"id":"MSG-9"})"}) {
    bn().document_for("doc-say", answer);
    EXPECT_EQ(say({{"text", "hello"}, {"op_id", OP}}).body, RETRY) << answer;
  }

  bn().document_for("doc-say", R"({"ok":true,"signed":true,"id":"MSG-9"})");
  // `bn` reported success, but the message read back has another author, so it does not prove this
  // post.
  readback({{"author", "someone"}});
  EXPECT_EQ(say({{"text", "hello"}, {"op_id", OP}}).body, RETRY);

  // A failed run with the refusal on record is "not sent"; without it the outcome stays open.
  bn().mode("refuse");
  Reply refused = say({{"text", "hello"}, {"op_id", OP}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, R"({"error":"Brannic refused this message","not_sent":true,"ok":false})");
  bn().mode("exit 1");
  // Uses another operation id, because the refusal recorded for OP by the run before would
  // otherwise answer for this one too.
  EXPECT_EQ(say({{"text", "hello"}, {"op_id", "op-other-1"}}).body, RETRY);

  bn().mode("");
  bn().remove_seat();
  // Even a missing seat gives RETRY here and not not_sent.
  EXPECT_EQ(say({{"text", "hello"}, {"op_id", OP}}).body, RETRY);
  // SetUp keeps config.json but does not create it, so the seat has to be written back for later
  // tests.
  std::ofstream(bn().home() / "config.json") << R"({"handle":"owner"})";
}

TEST_F(BrannicWrites, Reactions) {
  bn().document_for("doc-react", R"({"ok":true,"signed":true,"id":"MSG-1"})");
  // The tab and line break are dropped from the reason, which makes it "abc". The next reaction
  // sends "abc" directly and must therefore get the same operation id.
  EXPECT_EQ(react({{"room", "ops"}, {"id", "MSG-1"}, {"kind", "go"}, {"why", "a\tb\nc"}}).status,
            200);
  EXPECT_EQ(react({{"room", "ops"}, {"id", "MSG-1"}, {"kind", "go"}, {"why", "abc"}}).status, 200);
  EXPECT_EQ(react({{"room", "ops"}, {"id", "MSG-1"}, {"kind", "go"}, {"why", "other"}}).status,
            200);
  EXPECT_EQ(react({{"room", "ops"}, {"id", "MSG-1"}, {"kind", "done"}}).status, 200);
  Runs runs = bn().runs();
  // Fatal, because the checks below index the runs by number.
  ASSERT_EQ(runs.size(), 4u);
  const std::string op = runs[0][1];
  EXPECT_EQ(op.size(), 64u);
  // For a reaction the operation id stands before the command; for a post it follows it.
  EXPECT_EQ(runs[0], (std::vector<std::string>{"--op-id", op, "react", "ops", "MSG-1", "go",
                                               "--json", "--why", "abc"}));
  EXPECT_EQ(runs[1][1], op) << "the same reaction carries the same id";
  EXPECT_NE(runs[2][1], op) << "another reason, another id";
  // Without a reason there is no --why at all, not an empty one.
  EXPECT_EQ(runs[3], (std::vector<std::string>{"--op-id", runs[3][1], "react", "ops", "MSG-1",
                                               "done", "--json"}));

  // The first three bodies are refused for their kind, room or id. The last two are well formed
  // and fail on what `bn` prints: an unsigned answer, then text that is no JSON. Each is answered
  // with 400, where a doubtful post gets 502.
  struct Case {
    json body;
    const char* answer;  // doc-react
    const char* sentence;
  } cases[] = {
      {{{"room", "ops"}, {"id", "MSG-1"}, {"kind", "Go"}}, "{}",
       "kind: go, no, seen, ack, stuck or done"},
      {{{"room", "-ops"}, {"id", "MSG-1"}, {"kind", "go"}}, "{}", "room or id is not a plain name"},
      {{{"room", "ops"}, {"id", "M/1"}, {"kind", "go"}}, "{}", "room or id is not a plain name"},
      {{{"room", "ops"}, {"id", "MSG-1"}, {"kind", "go"}}, R"({"ok":true,"signed":false,"id":"M"})",
       "Reaction unconfirmed; refresh before retrying"},
      {{{"room", "ops"}, {"id", "MSG-1"}, {"kind", "go"}}, "nope", "Reaction unconfirmed"},
  };
  for (const auto& c : cases) {
    bn().document_for("doc-react", c.answer);
    Reply reply = react(c.body);
    EXPECT_EQ(reply.status, 400) << c.body.dump();
    EXPECT_EQ(reply.body, c.sentence) << c.body.dump();
  }
  // When the run itself fails, the runner's sentence is passed on instead of "Reaction
  // unconfirmed".
  bn().mode("exit 1");
  EXPECT_EQ(react({{"room", "ops"}, {"id", "MSG-1"}, {"kind", "go"}}).body,
            "Brannic request failed; check the owner's Brannic connection");
  EXPECT_NE(shared_->err().find("Brannic react failed\n"), std::string::npos);
}

TEST_F(BrannicWrites, MessageStateHistoryPages) {
  const std::string marker = "[Message state:OBS-ops-7]";
  json first = {{"items", {{{"id", "M-3"}, {"seq", 9}, {"channel", "ops"}, {"content", marker}}}},
                {"next_before", 9}};
  json second = {{"items", {{{"id", "M-1"}, {"seq", 2}, {"channel", "ops"}, {"content", marker}}}},
                 {"next_before", nullptr}};
  bn().document_for("page-first", first.dump());
  bn().document_for("page-9", second.dump());
  Reply reply = shared_->get("/api/brannic/rooms/ops/message-states/OBS-ops-7");
  EXPECT_EQ(reply.status, 200);
  // Items of both pages are joined in the order read, and complete is true because the last page
  // was reached.
  EXPECT_EQ(json::parse(reply.body),
            (json{{"channel", "ops"}, {"complete", true}, {"items", {first["items"][0], second["items"][0]}}}));
  const std::vector<std::string> page = {"read",    "ops", "--json",   "--state", "all",
                                         "--limit", "200", "--starts", marker};
  std::vector<std::string> next = page;
  next.insert(next.end(), {"--before", "9"});
  EXPECT_EQ(bn().runs(), (Runs{page, next}));

  bn().clear_runs();
  // OBS-opsx-7 merely begins like the room ops, which is not enough. In the other two the subject
  // does repeat the room, but -ops and Ops are not accepted as room names.
  for (const char* target : {"/api/brannic/rooms/ops/message-states/OBS-opsx-7",
                             "/api/brannic/rooms/-ops/message-states/OBS--ops-7",
                             "/api/brannic/rooms/Ops/message-states/OBS-Ops-7"}) {
    Reply refused = shared_->get(target);
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_EQ(refused.body, "Invalid message-state subject") << target;
  }
  EXPECT_TRUE(bn().runs().empty());

  // The first page is still good, but a broken second page fails the whole request; no partial
  // history is returned.
  bn().document_for("page-9", "not json");
  reply = shared_->get("/api/brannic/rooms/ops/message-states/OBS-ops-7");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "State history unavailable");
}

TEST(BrannicWritesSharedView, RefusedAfterDecoding) {
  BrannicService brannic(true);
  ASSERT_TRUE(brannic.service->wait_ready()) << brannic.service->err();
  Reply say = brannic.post("/api/brannic/rooms/ops/say", R"({"text":"x","op_id":"op-12345678"})");
  EXPECT_EQ(say.status, 403);
  EXPECT_EQ(say.body, "Owner workspace required");
  // A body without op_id fails in decoding and gets 422 even in the shared view.
  EXPECT_EQ(brannic.post("/api/brannic/rooms/ops/say", R"({"text":"x"})").status, 422);
  // Room, id and kind are each invalid but decode as strings, so the refusal of the view comes
  // before the checks on their content.
  Reply react = brannic.post("/api/brannic/react", R"({"room":"-","id":"-","kind":"x"})");
  EXPECT_EQ(react.status, 403);
  EXPECT_EQ(react.body, "Owner workspace required");
  Reply states = brannic.get("/api/brannic/rooms/ops/message-states/bad");
  EXPECT_EQ(states.status, 403);
  EXPECT_EQ(states.body, "Room access requires the owner workspace");
  EXPECT_TRUE(brannic.bn.runs().empty());
}

TEST(BrannicReactTimeOut, AReactionUnansweredFor20sIsRefusedAsNotInTime) {
  using namespace std::chrono_literals;
  BrannicService brannic;
  ASSERT_TRUE(brannic.service->wait_ready()) << brannic.service->err();
  // A sleep of 40 s outlasts the upper bound of 28 s, so a reply within it means the client was
  // not waited for. The limit is 20 s here, while the room catalog gives up after 10 s.
  brannic.bn.mode("sleep 40");
  const auto started = std::chrono::steady_clock::now();
  Reply reply = brannic.post("/api/brannic/react", R"({"room":"ops","id":"MSG-1","kind":"go"})");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Brannic did not answer in time");
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 28s);
  // One run: a reaction that timed out is not tried again by the service.
  EXPECT_EQ(brannic.bn.runs().size(), 1u);
}

}  // namespace
}  // namespace qel::desktop::testing
