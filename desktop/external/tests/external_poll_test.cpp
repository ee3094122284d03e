// Poll views through the real service and the fake terminal service's stream side.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/external/random_id.h"
#include "desktop/external/tests/support/external_service.h"
#include "desktop/external/tests/support/fake_terminal_service.h"

namespace qel::desktop::external_test {
namespace {

using namespace std::chrono_literals;
using external::hex;
using nlohmann::json;
using sessions_test::SessionService;

// Drives the view endpoint over HTTP with JSON operations while a fake terminal host feeds and
// records the WebSocket stream behind it. Opening a view yields an id; reads return numbered
// frames and acknowledge earlier ones through "after"; sends and control requests travel the other
// way and are checked at the fake host. Within a test the steps build on each other: frame
// numbers, control generations and the count of open views carry over, so inserting or moving a
// step changes the numbers expected later. Output arrives asynchronously, which is why the tests
// poll with a time limit before they compare.
const std::string S1 = "s_0123456789abcdef0123456789abcdef";
const std::string S2 = "s_fedcba9876543210fedcba9876543210";
const std::string BAD = "Invalid or expired terminal view";

struct Answer {
  int status;
  std::string body;
  // Refusals have plain text bodies. With exceptions switched off the parser returns a discarded
  // value for them, which is_object() reports as false.
  json value() const { return json::parse(body, nullptr, false); }
};

// Host and session go into the path, the operation and its view into the body. That lets a test
// use a view under a path it does not belong to.
Answer call(SessionService& service, const json& operation, const std::string& session = S1,
            const std::string& host = "external-box") {
  auto reply =
      service.post("/api/external/" + host + "/" + session + "/view", operation.dump());
  return {reply.status, reply.body};
}

std::string open_view(SessionService& service, const std::string& session = S1) {
  auto opened = call(service, {{"op", "open"}}, session);
  EXPECT_EQ(opened.status, 200) << opened.body;
  return opened.value().value("view", "");
}

// "after" is the number of the last frame the caller has: the answer starts at after + 1, and the
// frames up to it may be dropped. 0 acknowledges nothing.
Answer read(SessionService& service, const std::string& view, std::uint64_t after) {
  return call(service, {{"op", "read"}, {"view", view}, {"after", after}});
}

// Reads (without acknowledging) until `count` frames are held or the view closed.
json wait_frames(SessionService& service, const std::string& view, std::uint64_t after,
                 std::size_t count) {
  json value;
  // On time-out the last answer is returned as it is, and the caller's own checks then fail on it.
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < give_up;) {
    value = read(service, view, after).value();
    // is_object() has to come first: a refused read is no object, and indexing it would throw. A
    // closed view ends the wait as well, because it gains no more frames.
    if (!value.is_object() || value["frames"].size() >= count || value["closed"] == true) break;
    std::this_thread::sleep_for(20ms);
  }
  return value;
}

// As 7 and 256 share no factor, each run of 256 bytes holds every byte value, so zeros and invalid
// UTF-8 are covered. With seed 3 the bytes go 3, 10, 17 and so on up to 255 at i = 36, then wrap
// to 6.
std::string pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 256);
  return bytes;
}

TEST(ExternalPoll, FramesAreNumberedPagedAndAcknowledged) {
  FakeTerminalService host;
  auto service = service_with({{"external-box", host.url(), host.token()}});
  const std::string view = open_view(*service);
  ASSERT_EQ(view.size(), 32u);
  EXPECT_EQ(view.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 0 is valid on a view that has had no output yet: the answer is an empty list, not a refusal.
  EXPECT_EQ(read(*service, view, 0).body, R"({"closed":false,"frames":[]})");
  // The upgrade carried the token in the cookie and no bearer.
  ASSERT_TRUE(host.wait_open_streams(1, 5s));
  const auto upgrade = host.requests().back();
  EXPECT_EQ(upgrade.target, "/sessions/" + S1 + "/stream");
  EXPECT_EQ(upgrade.cookie, "mirskd_session=" + host.token());
  EXPECT_EQ(upgrade.authorization, "");

  // 70,000 bytes: 32,768 + 32,768 + 4,464, numbered from 1.
  const std::string output = pattern(70'000, 1);
  host.send(true, output);
  // Output crosses the fake host, the service's upstream and its buffer, so the three frames need
  // not be there at the first read.
  json got = wait_frames(*service, view, 0, 3);
  ASSERT_EQ(got["frames"].size(), 3u) << got.dump().substr(0, 200);
  std::string joined;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got["frames"][i]["seq"], i + 1);
    joined += got["frames"][i]["frame"]["data"].get<std::string>();
  }
  // Data is hex, two digits a byte: 65,536 digits for a full frame and 8,928 for the last one of
  // 4,464 bytes.
  EXPECT_EQ(got["frames"][0]["frame"]["data"].get<std::string>().size(), 2u * 32'768);
  EXPECT_EQ(got["frames"][2]["frame"]["data"].get<std::string>().size(), 2u * 4'464);
  EXPECT_EQ(joined, hex(output));

  // A page holds frames while their raw sizes add up to at most 131,072 bytes; reading with
  // the same "after" again returns the same frames.
  for (int i = 0; i < 5; ++i) host.send(true, pattern(32'768, i));
  // "after" 3 acknowledges the first three frames. Waiting for four is enough: 4 x 32,768 is
  // exactly 131,072, so frame 8 does not fit the page whether it has arrived or not, and the two
  // reads below can be compared byte for byte.
  wait_frames(*service, view, 3, 4);
  const auto page = read(*service, view, 3);
  EXPECT_EQ(page.body, read(*service, view, 3).body);
  ASSERT_EQ(page.value()["frames"].size(), 4u);
  EXPECT_EQ(page.value()["frames"][0]["seq"], 4);
  EXPECT_EQ(page.value()["frames"][3]["seq"], 7);
  EXPECT_EQ(page.value()["frames"][3]["frame"]["data"], hex(pattern(32'768, 3)));
  EXPECT_EQ(wait_frames(*service, view, 7, 1)["frames"][0]["seq"], 8);
  // Acknowledged frames are gone; beyond the last number is refused.
  EXPECT_EQ(read(*service, view, 8).body, R"({"closed":false,"frames":[]})");
  // The last frame is 8, so 9 would acknowledge output that was never sent out.
  EXPECT_EQ(read(*service, view, 9).status, 400);
  EXPECT_EQ(read(*service, view, 9).body, BAD);

  // Texts of up to 32,768 bytes are control frames, one byte more ends the view; what was
  // held stays readable.
  host.send(false, R"({"kind":"title","text":"build"})");
  host.send(false, std::string(32'768, 't'));
  host.send(false, std::string(32'769, 'u'));
  // Every read here repeats "after" 8, so waiting for the close does not acknowledge the control
  // frames that are checked next.
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       read(*service, view, 8).value()["closed"] != true &&
       std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
  }
  got = read(*service, view, 8).value();
  EXPECT_EQ(got["closed"], true);
  ASSERT_EQ(got["frames"].size(), 2u);
  // The control text travels as a string inside the JSON, not as a nested object, hence the
  // escaped quotes. Control frames share the numbering of data frames: 9 follows the last data
  // frame 8.
  EXPECT_EQ(got["frames"][0].dump(),
            R"({"frame":{"control":"{\"kind\":\"title\",\"text\":\"build\"}"},"seq":9})");
  EXPECT_EQ(got["frames"][1]["frame"]["control"].get<std::string>().size(), 32'768u);
  EXPECT_TRUE(host.wait_open_streams(0, 5s));  // the pump closed its upstream
  // A closed view still reads, closes and releases, but neither sends nor takes control.
  EXPECT_EQ(call(*service, {{"op", "send"}, {"view", view}, {"data", "00"}}).status, 400);
  // Even a takeover is refused with 400, while releasing and closing below still succeed, so a
  // page can tidy up after the stream has ended.
  EXPECT_EQ(call(*service, {{"op", "take_control"}, {"view", view}, {"takeover", true}}).status,
            400);
  EXPECT_EQ(call(*service, {{"op", "release_control"}, {"view", view}}).body,
            R"({"control":false})");
  EXPECT_EQ(call(*service, {{"op", "close"}, {"view", view}}).body, R"({"closed":true})");
}

TEST(ExternalPoll, ABufferThatNobodyReadsEndsTheViewAtItsBoundWithEveryFrameKept) {
  FakeTerminalService host;
  auto service = service_with({{"external-box", host.url(), host.token()}});
  const std::string view = open_view(*service);
  ASSERT_TRUE(host.wait_open_streams(1, 5s));
  // 64 x 65,536 is 4,194,304 bytes, and at two frames a message that makes the 128 frames expected
  // at the end.
  host.set_flood(65'536);  // two frames a message: exactly 64 messages fit in 4 MiB
  json got;
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < give_up;) {
    // Reading with 0 each time acknowledges nothing. A growing "after" would free buffer space and
    // the bound might not be reached.
    got = read(*service, view, 0).value();
    if (got["closed"] == true) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(got["closed"], true);
  host.set_flood(0);
  // Every frame from 1 on, without a gap, and the bytes run on without loss.
  std::uint64_t after = 0;
  std::string bytes;
  // Each read acknowledges the page before it. Four full frames make a page, so 32 reads fetch all
  // 128 frames and one more finds the list empty. The view is closed by now, so no new frame can
  // arrive in between.
  for (;;) {
    auto frames = read(*service, view, after).value()["frames"];
    if (frames.empty()) break;
    for (const auto& frame : frames) {
      // A gap stops the test here, before the number is taken over for the next read.
      ASSERT_EQ(frame["seq"], after + 1);
      after = frame["seq"];
      bytes += frame["frame"]["data"].get<std::string>();
    }
  }
  EXPECT_EQ(after, 128u);
  ASSERT_EQ(bytes.size(), 2u * 4'194'304);
  std::string expected(4'194'304, '\0');
  // 251 does not divide the frame size: 32,768 leaves a remainder of 138, so the second frame
  // starts with byte 138. A lost or swapped frame therefore breaks the pattern.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(i % 251);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 8,388,608 digits.
  EXPECT_TRUE(bytes == hex(expected));
}

TEST(ExternalPoll, SendsNeedTypingControlWhereTheyTypeAndGrantsMoveByTakeover) {
  FakeTerminalService host;
  auto service = service_with({{"external-box", host.url(), host.token()}});
  const std::string a = open_view(*service), b = open_view(*service);
  ASSERT_TRUE(host.wait_open_streams(2, 5s));
  // Works on a copy of the fields, so the tables stay as written and can be printed by
  // SCOPED_TRACE.
  auto send = [&](const std::string& view, const json& fields) {
    json operation = fields;
    operation["op"] = "send";
    operation["view"] = view;
    return call(*service, operation);
  };
  const std::string observing = "observing: take control to type into this session";
  const std::string other = "another view is typing in this session; take over to type here";
  struct Case {
    json fields;
    int status;
    std::string body;
  };
  // Typing and both resize requests need control and get 403; ping and pause do not. A null "data"
  // counts as absent, so pause passes with it. An unknown control type, a control that is no
  // object, and a send with neither field are malformed and get 400 even without control.
  const std::vector<Case> without_control = {
      {{{"data", "6869"}}, 403, observing},
      {{{"control", {{"type", "resize"}, {"cols", 80}}}}, 403, observing},
      {{{"control", {{"type", "claim_resize"}}}}, 403, observing},
      {{{"control", {{"type", "ping"}}}}, 200, R"({"queued":true})"},
      {{{"control", {{"type", "pause"}}}, {"data", nullptr}}, 200, R"({"queued":true})"},
      {{{"control", {{"type", "input"}}}}, 400, BAD},
      {{{"control", "resize"}}, 400, BAD},
      {json::object(), 400, BAD},
  };
  for (const Case& c : without_control) {
    SCOPED_TRACE(c.fields.dump());
    auto answer = send(a, c.fields);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  // Two messages are the ping and the pause, the only accepted sends so far. Their places 0 and 1
  // also show that nothing refused went ahead of them.
  ASSERT_TRUE(host.wait_received(2, 5s));
  auto received = host.received();
  EXPECT_EQ(received[0].bytes, R"({"type":"ping"})");
  EXPECT_EQ(received[1].bytes, R"({"type":"pause"})");
  EXPECT_EQ(received[1].kind, FakeTerminalService::Received::text);

  auto take = [&](const std::string& view, bool takeover) {
    return call(*service, {{"op", "take_control"}, {"view", view}, {"takeover", takeover}});
  };
  EXPECT_EQ(take(a, false).body, R"({"control":true,"generation":1})");
  // The holder asking again keeps its generation; the number rises when control is granted anew.
  EXPECT_EQ(take(a, false).body, R"({"control":true,"generation":1})");
  // Hex may mix cases but needs whole pairs of digits, and data and control exclude each other.
  // 65,538 digits stand for 32,769 bytes, which is answered with 413 and checked by status alone.
  const std::vector<Case> with_control = {
      {{{"data", "6869"}}, 200, R"({"queued":true})"},
      {{{"data", "0A0b"}}, 200, R"({"queued":true})"},
      {{{"control", {{"type", "resize"}, {"rows", 24}, {"cols", 80}}}}, 200,
       R"({"queued":true})"},
      {{{"data", "abc"}}, 400, BAD},
      {{{"data", "zz"}}, 400, BAD},
      {{{"data", "00"}, {"control", {{"type", "ping"}}}}, 400, BAD},
      {{{"data", std::string(65'538, '0')}}, 413, ""},
  };
  for (const Case& c : with_control) {
    SCOPED_TRACE(c.fields.dump().substr(0, 80));
    auto answer = send(a, c.fields);
    EXPECT_EQ(answer.status, c.status);
    if (c.status != 413) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
  // Five is the two messages from before plus the three accepted in this table, so the new ones
  // start at index 2.
  ASSERT_TRUE(host.wait_received(5, 5s));
  received = host.received();
  EXPECT_EQ(received[2].kind, FakeTerminalService::Received::binary);
  EXPECT_EQ(received[2].bytes, "hi");
  EXPECT_EQ(received[3].bytes, "\n\x0b");
  // nlohmann::json sorts object keys, so the request already carries cols, rows, type, although
  // the table lists them otherwise.
  EXPECT_EQ(received[4].bytes, R"({"cols":80,"rows":24,"type":"resize"})");

  // The other view is refused, then takes over with the next generation.
  EXPECT_EQ(take(b, false).status, 409);
  EXPECT_EQ(take(b, false).body, other);
  EXPECT_EQ(take(b, true).body, R"({"control":true,"generation":2})");
  EXPECT_EQ(send(a, {{"data", "00"}}).status, 403);
  // A view that has lost control may still release, with the same answer as the holder. Once the
  // holder has released too, the next request is granted without takeover, as generation 3.
  EXPECT_EQ(call(*service, {{"op", "release_control"}, {"view", a}}).body,
            R"({"control":false})");
  EXPECT_EQ(call(*service, {{"op", "release_control"}, {"view", b}}).body,
            R"({"control":false})");
  EXPECT_EQ(take(a, false).body, R"({"control":true,"generation":3})");

  // A host that stops reading: the queue fills behind the blocked send and refuses.
  host.set_reading(false);
  Answer last{200, ""};
  // 65,400 digits are 32,700 bytes, below the size refused above, so a 429 can only come from the
  // queue. Socket buffers take in the first sends, hence many rounds; 2,000 of them, about 65 MB,
  // end the loop if no refusal comes.
  for (int i = 0; i < 2'000 && last.status == 200; ++i) {
    last = send(a, {{"data", std::string(65'400, 'a')}});
  }
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.body, "Input was not queued");
  host.set_reading(true);
}

TEST(ExternalPoll, BodiesPathsAndTheViewLimitsAreChecked) {
  FakeTerminalService host;
  auto service = service_with({{"external-box", host.url(), host.token()}});
  struct Case {
    std::string body;
    int status;
  };
  // Text that is not complete JSON gives 400, JSON of the wrong shape 422: a missing, extra,
  // repeated or negative field, or an unknown op. "open" ignores what else it is given. A
  // well-formed operation on an unknown view gets past the shape check and then fails with 400.
  const std::vector<Case> bodies = {
      {R"({"op":"open","anything":1,"anything":2})", 200},
      {R"({"after":0,"op":"read","view":"x"})", 400},  // well formed, unknown view
      {R"({"op":"read","view":"x"})", 422},
      {R"({"op":"read","view":"x","after":0,"extra":true})", 422},
      {R"({"op":"read","view":"x","after":0,"after":1})", 422},
      {R"({"op":"read","view":"x","after":-1})", 422},
      {R"({"op":"take_control","view":"x"})", 422},
      {R"({"op":"close","view":"x","view":"y"})", 422},
      {R"({"op":"send","view":"x","data":null,"control":null})", 400},
      {R"({"op":"peek","view":"x"})", 422},
      {R"({"view":"x"})", 422},
      {R"({"op":"open")", 400},
  };
  for (const Case& c : bodies) {
    SCOPED_TRACE(c.body);
    auto reply = service->post("/api/external/external-box/" + S1 + "/view", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
  // "short" has 5 characters, fewer than the 8 a session id needs.
  auto bad_session = call(*service, {{"op", "open"}}, "short");
  EXPECT_EQ(bad_session.status, 400);
  EXPECT_EQ(bad_session.body, BAD);
  auto unknown = call(*service, {{"op", "open"}}, S1, "external-none");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Unknown external host");

  // A view answers only under its own host and session.
  const std::string idle = open_view(*service);
  EXPECT_EQ(call(*service, {{"op", "read"}, {"view", idle}, {"after", 0}}, S2).body, BAD);

  // 32 views at most (the "open" of the body table is one of them); the 33rd open is
  // refused until one of them is closed.
  std::vector<std::string> views{idle};
  // One view from the body table, the idle one and these 30 make 32.
  for (int i = 0; i < 30; ++i) views.push_back(open_view(*service));
  auto full = call(*service, {{"op", "open"}});
  ASSERT_EQ(full.status, 429) << full.body;
  EXPECT_EQ(full.body, "Too many terminal views");
  // Closing frees a place at once; the idle view must stay open for the expiry check below.
  call(*service, {{"op", "close"}, {"view", views.back()}});
  EXPECT_EQ(call(*service, {{"op", "open"}}).status, 200);

  // Used under another session path after 20 s (refused, not refreshed), the view is idle
  // at 31 s: it answers 400 and its pump has closed the upstream.
  std::this_thread::sleep_for(20s);
  // Had this refused call refreshed the view, it would be only 11 s idle at the next read and
  // would still answer.
  EXPECT_EQ(call(*service, {{"op", "read"}, {"view", idle}, {"after", 0}}, S2).status, 400);
  std::this_thread::sleep_for(11s);
  auto expired = read(*service, idle, 0);
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.body, BAD);

  // A host that is down: the open fails.
  host.stop();
  // The open itself reports the dead host, in the same words as an unknown or expired view.
  EXPECT_EQ(call(*service, {{"op", "open"}}).body, BAD);
}

}  // namespace
}  // namespace qel::desktop::external_test
