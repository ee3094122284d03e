// The device routes between two real services on loopback over real keepers: the device list,
// sessions driven through the peer, uploads, usage, and every refusal of the routes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "desktop/peers/tests/support/peers.h"
#include "desktop/peers/tests/support/host_read_fakes.h"

namespace qel::desktop::peers_test {
namespace {

namespace fs = std::filesystem;
using host_read_test::FakePeer;
using namespace std::chrono_literals;

// Drives a service called home over HTTP and follows each request to the peer it names: home
// checks the request, finds the device by its id, calls the peer's own /api path and turns the
// answer into its reply. Peers start first, because home's device entries hold their ports. Tests
// of a whole session use a real peer, where a lease must come before input and its generation goes
// with the input. Tests of the forwarded bytes use a FakePeer, which records what it receives and
// answers from a script.
const std::string GENERIC =
    "Operation failed; no automatic retry. Check the session before sending input again.";

// The fixture keeps no services of its own: each test starts those it needs, so no session or
// pairing carries over from one test to the next.
class DeviceRoutes : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so SHELL is already set when the first service
  // starts.
  static void SetUpTestSuite() { ::setenv("SHELL", "/bin/sh", 1); }

  // The device and the id go into the path unescaped, so both must be plain URL characters. The
  // raw reply is returned, which lets a caller check a refusal as well as a JSON body.
  Reply op(SessionService& service, const std::string& device, const std::string& id,
           const json& operation) {
    return service.post("/api/devices/" + device + "/sessions/" + id, operation.dump());
  }
};

TEST_F(DeviceRoutes, ListsThisServiceFirstThenEveryPeerWithItsState) {
  SessionService peer;
  SessionService shared({"--attach-only"});
  ASSERT_TRUE(peer.ready() && shared.ready());
  // This entry has the running peer's address but a capability of zeros, so the peer answers and
  // turns the call down. That has to show as "refused", apart from the "offline" of a port where
  // nothing listens.
  Paired refused = paired("wrong-key", peer);
  refused.capability = std::string(64, '0');
  const Paired offline{"gone", "http://127.0.0.1:" + std::to_string(host_read_test::unused_port()),
                       std::string(64, 'a'), "Gone", "phone"};
  Paired shared_entry = paired("shared", shared);
  shared_entry.kind = "server";
  // The order of these entries is the order expected in the list, after the local device. It is
  // neither sorted by id nor grouped by state: "gone" stays ahead of "wrong-key".
  auto home = workspace({paired("peer", peer), shared_entry, offline, refused},
                        {"--name", "Home Box", "--kind", "server"});
  ASSERT_TRUE(home->ready()) << home->process().err();

  Reply list = home->get("/api/devices");
  ASSERT_EQ(list.status, 200) << list.body;
  auto device = [](const char* id, const char* name, const char* kind, bool local,
                   const char* state, bool can_create) {
    return json{{"can_create", can_create}, {"id", id},     {"kind", kind},
                {"local", local},           {"name", name}, {"state", state}};
  };
  // The whole body is compared, so an extra field would fail the test. The order of the array
  // counts, the order of keys within an object does not. The "shared" peer is connected and yet
  // has can_create false, because it runs with --attach-only.
  EXPECT_EQ(body_of(list),
            json({{"devices",
                   {device("local", "Home Box", "server", true, "connected", true),
                    device("peer", "Peer", "laptop", false, "connected", true),
                    device("shared", "Peer", "server", false, "connected", false),
                    device("gone", "Gone", "phone", false, "offline", false),
                    device("wrong-key", "Peer", "laptop", false, "refused", false)}}}));
  // Capabilities never leave the service.
  EXPECT_EQ(list.body.find(peer.capability()), std::string::npos);

  // With no paired devices and no --name or --kind, the list holds one entry with the default name
  // and kind. Its can_create is false because this service itself is attach-only.
  SessionService alone({"--attach-only"});
  ASSERT_TRUE(alone.ready());
  EXPECT_EQ(body_of(alone.get("/api/devices"))["devices"],
            json::array({device("local", "This device", "laptop", true, "connected", false)}))
      << alone.get("/api/devices").body;
}

TEST_F(DeviceRoutes, CreateDriveReadAndStopASessionThroughThePeer) {
  SessionService peer;
  ASSERT_TRUE(peer.ready());
  const fs::path monitor = write_every_process_monitor(peer.state_dir().parent_path());
  // Only home is given the monitor, so a usage sample that carries MONITOR_AT further down was
  // taken by home and not by the peer.
  auto home = workspace({paired("peer", peer)}, {"--resource-binary", monitor.string()});
  ASSERT_TRUE(home->ready()) << home->process().err();

  // The create route forwards "{}" whatever the client sent.
  Reply created = home->post("/api/devices/peer/sessions", "not json", "");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = body_of(created).value("session", "");
  ASSERT_EQ(id.size(), 32u);

  json status = body_of(op(*home, "peer", id, {{"type", "status"}}));
  EXPECT_EQ(status["type"], "status") << status;
  // Input needs a lease: the generation returned here is sent with the input below.
  json lease = body_of(op(*home, "peer", id, {{"type", "acquire"}, {"takeover", false}}));
  ASSERT_EQ(lease["type"], "lease") << lease;
  // The shell has to work out $((40+2)) before "relayed-42" can appear. A terminal that merely
  // echoed the typed line would show the expression, so finding the result proves that the command
  // ran in the peer's session.
  json typed = body_of(op(*home, "peer", id,
                          {{"type", "input"},
                           {"generation", lease["generation"]},
                           {"sequence", 1},
                           {"data", bytes_of("echo relayed-$((40+2))\n")}}));
  EXPECT_EQ(typed, json({{"type", "ack"}, {"duplicate", false}}));
  std::string seen;
  std::uint64_t after = 0;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Output may come in several pieces, so the text is gathered in seen and searched as a whole.
  // Each read may wait up to 2 s for more, and the deadline ends the loop if the result never
  // comes.
  while (seen.find("relayed-42") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    json frames = body_of(
        op(*home, "peer", id, {{"type", "read_frames"}, {"after", after}, {"wait_ms", 2000}}));
    ASSERT_EQ(frames["type"], "frames") << frames;
    seen += output_of(frames);
    // The last frame's next becomes the following read's after, so the loop moves forward and does
    // not gather the same output again.
    after = frames["frames"].back()["next"];
  }
  EXPECT_NE(seen.find("relayed-42"), std::string::npos) << seen;

  // A loopback peer's sessions carry this service's own usage of their processes.
  json sampled;
  // The usage depends on a snapshot that home's monitor delivers in its own time, so the list is
  // polled for up to 10 s. The last sample is kept for the checks after the loop, which then fail
  // with its content if it was never "sampled".
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    json sessions = body_of(home->get("/api/devices/peer/sessions"));
    ASSERT_EQ(sessions["sessions"].size(), 1u) << sessions;
    EXPECT_EQ(sessions["can_create"], true);
    sampled = sessions["sessions"][0]["usage"];
    if (sampled.value("state", "") == "sampled") break;
  }
  EXPECT_EQ(sampled["state"], "sampled") << sampled;
  EXPECT_EQ(sampled["at"], MONITOR_AT) << sampled;
  // The local route answers this service's own snapshot for a loopback device.
  EXPECT_TRUE(body_of(home->get("/api/devices/peer/resources")).contains("processes"));
  EXPECT_EQ(home->get("/api/devices/local/resources").body, home->get("/api/resources").body);

  // An upload lands in the peer's drop folder under the peer's own name rule.
  Reply uploaded = home->post("/api/devices/peer/sessions/" + id + "/files",
                              json({{"name", "notes/../plan.txt"}, {"data_b64", "aGk="}}).dump());
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const fs::path stored = body_of(uploaded).value("path", "");
  // The path in the reply is one on the peer's side: the file lies under the peer's state
  // directory, in a folder named after the session. Of "notes/../plan.txt" only the last part
  // remains, behind a prefix and a "-".
  EXPECT_EQ(stored.parent_path(), peer.state_dir() / "dropbox" / id);
  EXPECT_TRUE(stored.filename().string().ends_with("-plan.txt")) << stored;
  EXPECT_EQ(testing::read_file(stored), "hi");
  // Uploads of that name within one second each keep a file of their own.
  for (fs::path previous = stored;;) {
    Reply again = home->post("/api/devices/peer/sessions/" + id + "/files",
                             json({{"name", "plan.txt"}, {"data_b64", "aG8="}}).dump());
    ASSERT_EQ(again.status, 200) << again.body;
    const fs::path path = body_of(again).value("path", "");
    ASSERT_NE(path, previous);
    EXPECT_EQ(testing::read_file(path), "ho");
    EXPECT_EQ(testing::read_file(stored), "hi");
    // Takes the part of the file name before its first "-": "123-plan.txt" gives "123".
    const auto second = [](const fs::path& path) {
      return path.filename().string().substr(0, path.filename().string().find('-'));
    };
    if (second(path) == second(previous)) break;
    previous = path;
  }

  Reply stopped = op(*home, "peer", id, {{"type", "stop"}});
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(body_of(stopped), json({{"session", id}, {"stopped", true}}));
  // A stopped session leaves the peer's list, so the list is empty and not one entry marked as
  // stopped.
  EXPECT_EQ(body_of(home->get("/api/devices/peer/sessions"))["sessions"], json::array());
}

TEST_F(DeviceRoutes, RefusalsKeepTheirOrderStatusesAndTexts) {
  SessionService peer({"--attach-only"});
  ASSERT_TRUE(peer.ready());
  auto home = workspace({paired("peer", peer)});
  auto shared = workspace({paired("peer", peer)}, {"--attach-only"});
  ASSERT_TRUE(home->ready() && shared->ready());
  // One character more than the 64 that a session id may have.
  const std::string long_id(65, 'a');
  // One character more than the data that UploadsAtTheLimitAreForwardedUnchanged gets through.
  const std::string upload_limit_data(11'184'813, 'A');
  struct Case {
    SessionService* service;
    std::string method, target, body;
    int status;
    std::string text;
  };
  // A valid upload body, so that a refusal in the cases that use it comes from the session id or
  // the peer.
  const std::string put = R"({"name":"a.txt","data_b64":"aGk="})";
  // An empty text means that only the status is checked. The cases also fix which check comes
  // first: a browse body without cmd gets 422 although its device is unknown, while a complete one
  // gets 404. In the largest upload the JSON around the data takes 30 characters, so 11,188,904 -
  // 30 characters of data make a body of exactly 11,188,904 bytes.
  const Case cases[] = {
      {home.get(), "GET", "/api/devices/local/sessions", "", 404, "Unknown device"},
      {home.get(), "GET", "/api/devices/nope/sessions", "", 404, "Unknown device"},
      {home.get(), "POST", "/api/devices/nope/sessions", "", 404, "Unknown device"},
      {home.get(), "GET", "/api/devices/Peer/resources", "", 404, "Unknown device"},
      {home.get(), "POST", "/api/devices/nope/sessions/abc", R"({"type":"status"})", 404,
       "Unknown device"},
      {home.get(), "POST", "/api/devices/peer/sessions/" + long_id, R"({"type":"status"})", 400,
       "Invalid session"},
      {home.get(), "POST", "/api/devices/peer/sessions/a_b", R"({"type":"status"})", 400,
       "Invalid session"},
      {home.get(), "POST", "/api/devices/peer/sessions/a", R"({"type":"status","x":1})", 422, ""},
      {home.get(), "POST", "/api/devices/peer/sessions/a", R"({"type":"status"} x)", 400, ""},
      // "-" is accepted by the operation and the upload routes alike: the peer refuses.
      {home.get(), "POST", "/api/devices/peer/sessions/a-b", R"({"type":"status"})", 400,
       "Device refused the request"},
      {home.get(), "POST", "/api/devices/peer/sessions/a-b/files", put, 400,
       "Device refused the request"},
      {home.get(), "POST", "/api/devices/peer/sessions/a_b/files", put, 400, "Invalid session"},
      {home.get(), "POST", "/api/devices/peer/sessions/" + long_id + "/files", put, 400,
       "Invalid session"},
      {home.get(), "POST", "/api/devices/peer/sessions/abc/files",
       R"({"name":"./..//","data_b64":""})", 400, "Invalid file name"},
      {home.get(), "POST", "/api/devices/peer/sessions/abc/files",
       R"({"name":"a.txt","data_b64":")" + upload_limit_data + R"("})", 413, "File too large"},
      // A body of exactly the route's limit reaches the handler.
      {home.get(), "POST", "/api/devices/peer/sessions/abc/files",
       R"({"name":"a.txt","data_b64":")" + std::string(11'188'904 - 30, 'A') + R"("})", 413,
       "File too large"},
      {home.get(), "POST", "/api/devices/peer/sessions/abc/files", R"({"name":"a.txt"})", 422, ""},
      // The peer runs in shared view.
      {home.get(), "POST", "/api/devices/peer/sessions", "", 403, "Device refused the request"},
      {home.get(), "POST", "/api/devices/peer/sessions/abc", R"({"type":"stop"})", 403,
       "Device refused the request"},
      // Shared view here: a stop is refused before the device or the id is looked at.
      {shared.get(), "POST", "/api/devices/nope/sessions/" + long_id, R"({"type":"stop"})", 403,
       "Shared view cannot stop sessions"},
      {shared.get(), "POST", "/api/devices/nope/sessions/abc", R"({"type":"status"})", 404,
       "Unknown device"},
      {home.get(), "POST", "/api/devices/nope/vesk/browse", R"({"seat":"s","cmd":{}})", 404,
       "Unknown device"},
      {home.get(), "POST", "/api/devices/nope/vesk/browse", R"({"seat":"s"})", 422, ""},
  };
  for (const Case& c : cases) {
    // Targets are cut to 80 characters in the messages, and the bodies, which can exceed 11
    // million characters, are not printed.
    Reply reply = c.method == "GET" ? c.service->get(c.target) : c.service->post(c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target.substr(0, 80);
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body, c.text) << c.target.substr(0, 80);
    }
  }
  // One byte more is refused by the HTTP layer before the body is read.
  testing::Connection connection(home->process().port());
  // Only the head is sent, claiming 11,188,905 bytes, and no body follows. A service that waited
  // for the body would have nothing to answer, so a reply at all shows that the declared length
  // decided.
  connection.send("POST /api/devices/peer/sessions/abc/files HTTP/1.1\r\nHost: " + home->host() +
                  "\r\nAuthorization: Bearer " + home->capability() +
                  "\r\nContent-Type: application/json\r\nContent-Length: 11188905\r\n\r\n");
  Reply over = connection.read_reply();
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Request body too large");
}

TEST_F(DeviceRoutes, UploadsAtTheLimitAreForwardedUnchanged) {
  FakePeer peer("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"bytes\":1234}");
  auto home = workspace(
      {{"peer", "http://127.0.0.1:" + std::to_string(peer.port()), std::string(64, 'c')}});
  ASSERT_TRUE(home->ready()) << home->process().err();
  const std::string data(11'184'812, 'A');
  Reply reply = home->post("/api/devices/peer/sessions/abc/files",
                           R"({"name":"dir/a b.txt","data_b64":")" + data + R"("})");
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  EXPECT_EQ(reply.body, R"({"bytes":1234})");
  ASSERT_EQ(peer.requests().size(), 1u);
  const std::string request = peer.requests()[0];
  // The body starts after the first blank line; the 4 skips its "\r\n\r\n".
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  // The values are unchanged, but the body is written anew with its keys in sorted order, so
  // data_b64 comes before name. The folder in "dir/a b.txt" is still there: cutting a name down is
  // left to the peer.
  EXPECT_EQ(body, R"({"data_b64":")" + data + R"(","name":"dir/a b.txt"})");
  EXPECT_NE(request.find("POST /api/sessions/abc/files HTTP/1.1\r\n"), std::string::npos);
}

// The upload route takes the session ids that every other file and device route takes: 1 to
// 64 letters, digits or "-".
TEST_F(DeviceRoutes, UploadsTakeTheSameSessionIdsAsOperations) {
  FakePeer peer("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"bytes\":2}");
  auto home = workspace(
      {{"peer", "http://127.0.0.1:" + std::to_string(peer.port()), std::string(64, 'c')}});
  ASSERT_TRUE(home->ready()) << home->process().err();
  // "session-" has 8 characters, and 56 more make 64, the longest id allowed. The scripted peer
  // answers any id alike, so a refusal could only come from home's own check.
  const std::string id = "session-" + std::string(56, 'a');
  Reply reply = home->post("/api/devices/peer/sessions/" + id + "/files",
                           R"({"name":"a.txt","data_b64":"aGk="})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"bytes":2})");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(peer.requests()[0].starts_with("POST /api/sessions/" + id + "/files HTTP/1.1\r\n"))
      << peer.requests()[0].substr(0, 200);
}

TEST_F(DeviceRoutes, BrowserCommandsPassThePeersStatusAndText) {
  struct Case {
    std::string reply;
    int status;
    std::string body;
  };
  // Unlike the session routes, this one shows the peer's own refusal text. The byte \xff is not
  // valid UTF-8 and becomes U+FFFD, written as \xef\xbf\xbd. A 101 cannot end a reply, so its
  // status turns into 502 while its text is kept.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"a\":1}", 200, R"({"a":1,"ok":true})"},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", 502, "Device sent an invalid reply"},
      {"HTTP/1.1 403 Forbidden\r\n\r\nno grant for seat \xff", 403,
       "no grant for seat \xef\xbf\xbd"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 101 Switching\r\n\r\nupgrade", 502, "upgrade"},
  };
  for (const Case& c : cases) {
    FakePeer peer(c.reply);
    auto home = workspace(
        {{"peer", "http://127.0.0.1:" + std::to_string(peer.port()), std::string(64, 'c')}});
    ASSERT_TRUE(home->ready());
    // The "extra" key is accepted from the client but not forwarded: the request that the peer
    // records ends with cmd and seat alone.
    Reply reply = home->post("/api/devices/peer/vesk/browse",
                             R"({"cmd":{"op":"open","url":"https://example.org"},"seat":"s1",)"
                             R"("extra":1})");
    EXPECT_EQ(reply.status, c.status) << c.reply;
    EXPECT_EQ(reply.body, c.body) << c.reply;
    // Exactly one request, also in the cases that fail: a refusal or an unusable reply is not
    // tried again.
    ASSERT_EQ(peer.requests().size(), 1u);
    const std::string request = peer.requests()[0];
    EXPECT_TRUE(request.starts_with("POST /api/vesk/browse HTTP/1.1\r\n")) << request;
    EXPECT_TRUE(
        request.ends_with(R"({"cmd":{"op":"open","url":"https://example.org"},"seat":"s1"})"))
        << request;
  }
}

}  // namespace
}  // namespace qel::desktop::peers_test
