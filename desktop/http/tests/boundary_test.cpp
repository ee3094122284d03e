// The request boundary, the router's refusals, body limits and static files of the real
// service, spoken to over loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "desktop/tests/support/service_process.h"

namespace qel::desktop::testing {
namespace {

// The headers that an answered request carries and that a 401 or 403 from the boundary lacks, so
// their presence also tells how far a request got.
const char* SECURITY_HEADERS[] = {"cache-control", "referrer-policy", "x-content-type-options",
                                  "content-security-policy"};

// Demands all of the headers or none: with `present` false, a single one of them fails the check,
// so a reply that carries only some of them fails both ways.
void expect_security_headers(const Reply& reply, bool present) {
  for (const char* name : SECURITY_HEADERS) {
    EXPECT_EQ(reply.has(name), present) << name << " on " << reply.status;
  }
}

// All tests share one service and one folder of files, made before the first test and removed
// after the last. A test must therefore leave both as it found them; each request opens with the
// service's own Host unless the Host is what the test varies.
class Boundary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new ServiceFiles();
    write_file(files_->assets / "app.js", "export {};\n", 0644);
    write_file(files_->assets / "style.css", "body{}\n", 0644);
    write_file(files_->assets / "sub" / "index.html", "sub index\n", 0644);
    // Its text, `outside`, is the marker the static file test looks for in every body: finding it
    // means a file beyond the assets folder was served.
    write_file(files_->root.path() / "secret", "outside\n", 0644);
    // Two links lead out of the assets folder, one to a file and one to a directory; the third
    // stays inside it. Together they show that links are judged by where they lead and not refused
    // as such.
    std::filesystem::create_symlink(files_->root.path() / "secret", files_->assets / "leak");
    std::filesystem::create_symlink(files_->root.path(), files_->assets / "up");
    std::filesystem::create_symlink(files_->assets / "app.js", files_->assets / "alias.js");
    service_ = new ServiceProcess(files_->base_options());
    ASSERT_TRUE(service_->wait_ready()) << service_->err();
  }
  static void TearDownTestSuite() {
    // The service goes first, as it was started with options taken from these files.
    delete service_;
    delete files_;
  }

  // Sends the text as it stands, so a test can write heads that a well-behaved client would not.
  static Reply send(const std::string& raw) { return exchange(service_->port(), raw); }
  static std::string host_line() { return "Host: " + service_->host() + "\r\n"; }
  static std::string bearer_line() {
    return "Authorization: Bearer " + service_->capability() + "\r\n";
  }

  // Plain pointers, because the suite's set-up and tear-down decide when both begin and end, not
  // the program's start and exit.
  static ServiceFiles* files_;
  static ServiceProcess* service_;
};

ServiceFiles* Boundary::files_ = nullptr;
ServiceProcess* Boundary::service_ = nullptr;

// Every case carries the right bearer, so a 403 can only come from the Host or Origin under test.
TEST_F(Boundary, RefusesForeignHostsAndOriginsWithoutHeaders) {
  std::string port = std::to_string(service_->port());
  struct Case {
    std::string name, headers;
    int status;
  };
  // Both headers must match exactly: the service's own origin passes, the same with a slash after
  // it does not, and a correct Host given twice is refused like a missing one. A request without
  // any Origin passes.
  const std::vector<Case> cases = {
      {"own host", host_line(), 200},
      {"DNS rebinding", "Host: evil.example:" + port + "\r\n", 403},
      {"localhost by name", "Host: localhost:" + port + "\r\n", 403},
      {"no Host", "", 403},
      {"Host twice", host_line() + host_line(), 403},
      {"own origin", host_line() + "Origin: " + service_->url() + "\r\n", 200},
      {"origin with a slash", host_line() + "Origin: " + service_->url() + "/\r\n", 403},
      {"origin null", host_line() + "Origin: null\r\n", 403},
      {"foreign origin", host_line() + "Origin: http://evil.example\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send("GET /api/resources HTTP/1.1\r\n" + c.headers + bearer_line() + "\r\n");
    EXPECT_EQ(reply.status, c.status);
    // A refusal here is bare, with neither body nor security headers; only the 200 cases have the
    // headers.
    expect_security_headers(reply, c.status == 200);
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "");
    }
  }
}

// Not refused by the boundary; what the route answers is its own business.
constexpr int PASSES = -1;

TEST_F(Boundary, AsksForTheExactBearerOnApiPathsOnly) {
  const std::string& capability = service_->capability();
  std::string changed = capability;
  // Always a different character: an `a` becomes `b`, anything else becomes `a`. The length stays
  // the same, so only the comparison of content can refuse it.
  changed[0] = changed[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name, request_line, authorization;
    int status;
  };
  // An unknown path under /api/ gets 401 and not 404, so without the bearer nothing tells which
  // routes exist. `/api` without the slash after it is outside the guarded paths and ends as a
  // missing static file.
  const std::vector<Case> cases = {
      {"exact bearer", "GET /api/resources", "Bearer " + capability, 200},
      {"no bearer", "GET /api/resources", "", 401},
      {"lower-case scheme", "GET /api/resources", "bearer " + capability, 401},
      {"two spaces", "GET /api/resources", "Bearer  " + capability, 401},
      {"one digit changed", "GET /api/resources", "Bearer " + changed, 401},
      {"capability alone", "GET /api/resources", capability, 401},
      {"unknown api path", "GET /api/nothing", "", 401},
      {"web client", "GET /", "", 200},
      {"web client by name", "GET /index.html", "", 200},
      {"/api itself is a static path", "GET /api", "", 404},
      {"doorbell by path alone", "GET /api/sessions/abc/doorbell", "", PASSES},
      {"not a doorbell shape", "POST /api/sessions/doorbell", "", 401},
      {"doorbell with a deeper path", "GET /api/sessions/a/b/doorbell", "", 401},
      {"external stream without upgrade", "GET /api/external/d/s/stream", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string headers = host_line();
    if (!c.authorization.empty()) headers += "Authorization: " + c.authorization + "\r\n";
    // States that the POST has no body, so that the reply cannot hang on one.
    if (c.request_line.starts_with("POST")) headers += "Content-Length: 0\r\n";
    auto reply = send(c.request_line + " HTTP/1.1\r\n" + headers + "\r\n");
    if (c.status == PASSES) {
      EXPECT_NE(reply.status, 401);
      EXPECT_NE(reply.status, 0);
    } else {
      EXPECT_EQ(reply.status, c.status);
    }
    // PASSES is -1 and so counts as not 401: what the route answers must carry the headers too.
    expect_security_headers(reply, c.status != 401);
  }
  // The external stream proves its capability inside the socket once it asks to upgrade.
  auto upgrade = send("GET /api/external/d/s/stream HTTP/1.1\r\n" + host_line() +
                      "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_NE(upgrade.status, 401);
  // The upgrade value is matched by case: `WebSocket` does not count as asking to upgrade, so the
  // bearer is asked for as on any other guarded path.
  auto wrong_case = send("GET /api/external/d/s/stream HTTP/1.1\r\n" + host_line() +
                         "Connection: Upgrade\r\nUpgrade: WebSocket\r\n\r\n");
  EXPECT_EQ(wrong_case.status, 401);
}

// If the boundary and the router read a path differently, a target could pass as static and still
// reach a guarded route. No request here has a bearer, so reaching the route would show as a 200.
TEST_F(Boundary, JudgesTheSamePathAsTheRouter) {
  // Forms that would reach a guarded route after decoding or normalising never do.
  for (std::string target :
       {"/%61pi/resources", "//api/resources", "/api//resources", "/./api/resources"}) {
    SCOPED_TRACE(target);
    auto reply = send("GET " + target + " HTTP/1.1\r\n" + host_line() + "\r\n");
    EXPECT_NE(reply.status, 200);
    // The body of /api/resources holds `starting`, so its absence shows that the route did not
    // answer under another status.
    EXPECT_EQ(reply.body.find("starting"), std::string::npos);
  }
  std::string absolute =
      "GET " + service_->url() + "/api/resources HTTP/1.1\r\n" + host_line() + "\r\n";
  // A target in absolute form is refused with 400 even though it names the service's own address,
  // and unlike a 401 or 403 this refusal has the security headers.
  auto reply = send(absolute);
  EXPECT_EQ(reply.status, 400);
  expect_security_headers(reply, true);
}

TEST_F(Boundary, RouterRefusalsCarryTheSecurityHeaders) {
  auto wrong_method = send(request_text(*service_, "POST", "/api/resources"));
  EXPECT_EQ(wrong_method.status, 405);
  expect_security_headers(wrong_method, true);
  auto static_post = send(request_text(*service_, "POST", "/index.html"));
  EXPECT_EQ(static_post.status, 405);
  auto missing = send(request_text(*service_, "GET", "/nothing.js"));
  EXPECT_EQ(missing.status, 404);
  expect_security_headers(missing, true);
  // Well-formed JSON with a known member but an unaccepted value: `LIST` where `list` is accepted.
  // It gets the fixed text below, which does not say what was wrong.
  auto generic = send(request_text(*service_, "POST", "/api/iterm",
                                   "Content-Type: application/json\r\n", R"({"action":"LIST"})"));
  EXPECT_EQ(generic.status, 400);
  EXPECT_EQ(generic.body,
            "Operation failed; no automatic retry. Check the session before sending input again.");
  expect_security_headers(generic, true);
}

TEST_F(Boundary, RefusesAnOversizedBodyBeforeReadingIt) {
  // Only the head is sent: the 413 must come without the body.
  for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    Connection connection(service_->port());
    connection.send("POST /api/iterm HTTP/1.1\r\n" + host_line() + bearer_line() + expect +
                    "Content-Type: application/json\r\nContent-Length: 70000\r\n\r\n");
    auto reply = connection.read_reply();
    EXPECT_EQ(reply.status, 413);
    expect_security_headers(reply, true);
    // The announced 70,000 bytes were never read, so the connection cannot carry another request:
    // what came next on it could be body or head.
    EXPECT_TRUE(connection.closed_by_peer());
  }
  // The boundary's own refusal comes first, again without the body.
  Connection unauthorised(service_->port());
  // The same oversized request without a bearer: 401 in place of 413 shows that the bearer is
  // judged before the length.
  unauthorised.send("POST /api/iterm HTTP/1.1\r\n" + host_line() +
                    "Content-Type: application/json\r\nContent-Length: 70000\r\n\r\n");
  EXPECT_EQ(unauthorised.read_reply().status, 401);
}

TEST_F(Boundary, CountsAChunkedBodyAgainstTheLimit) {
  // No Content-Length announces the size here, so the limit has to be counted while reading: each
  // chunk is 40,000 bytes, `9c40` in hexadecimal, and the two make 80,000.
  std::string chunk(40'000, ' ');
  char size[16];
  std::snprintf(size, sizeof size, "%zx", chunk.size());
  std::string body =
      std::string(size) + "\r\n" + chunk + "\r\n" + size + "\r\n" + chunk + "\r\n0\r\n\r\n";
  auto reply = send("POST /api/iterm HTTP/1.1\r\n" + host_line() + bearer_line() +
                    "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
  EXPECT_EQ(reply.status, 413);
  // Hexadecimal 11 is 17, the length of `{"action":"list"}`; the chunk of size 0 ends the body.
  std::string small = "11\r\n{\"action\":\"list\"}\r\n0\r\n\r\n";
  auto accepted =
      send("POST /api/iterm HTTP/1.1\r\n" + host_line() + bearer_line() +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + small);
  EXPECT_EQ(accepted.status, 503) << "read in full and handed to the route";
}

// The statuses follow the stage that fails: 415 for the content type, 400 for text that is not one
// JSON value, 422 for JSON whose members do not fit. The 503 is the route's own answer and means
// that the body was accepted.
TEST_F(Boundary, BodyReadersRefuseWithTheirStatuses) {
  struct Case {
    std::string name, content_type, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"valid", "application/json", R"({"action":"list"})", 503},
      {"JSON with a charset", "application/json; charset=utf-8", R"({"action":"list"})", 503},
      {"no JSON content type", "text/plain", R"({"action":"list"})", 415},
      {"not JSON", "application/json", "{", 400},
      {"trailing bytes", "application/json", R"({"action":"list"} x)", 400},
      {"unknown member", "application/json", R"({"action":"list","x":1})", 422},
      {"repeated member", "application/json", R"({"action":"list","action":"list"})", 422},
      {"wrong type", "application/json", R"({"action":1})", 422},
      {"missing action", "application/json", R"({"id":"a"})", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send(request_text(*service_, "POST", "/api/iterm",
                                   "Content-Type: " + c.content_type + "\r\n", c.body));
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
}

TEST_F(Boundary, ServesStaticFilesWithoutBearerAndNeverOutsideTheFolder) {
  struct Case {
    std::string target;
    int status;
    std::string content_type;
  };
  // Refused targets get 404, the same as a file that does not exist. They climb with `..` plainly
  // or percent-encoded (%2e is a dot, %2f a slash), follow a link out of the folder, hide a zero
  // byte (%00), or hold an escape that is not hexadecimal (%zz).
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/style.css", 200, "text/css; charset=utf-8"},
      {"/sub/", 200, "text/html; charset=utf-8"},
      {"/alias.js", 200, "text/javascript; charset=utf-8"},
      {"/../secret", 404, ""},
      {"/sub/../../secret", 404, ""},
      {"/%2e%2e/secret", 404, ""},
      {"/%2E%2E%2fsecret", 404, ""},
      {"/sub/..%2f..%2fsecret", 404, ""},
      {"/leak", 404, ""},
      {"/up/secret", 404, ""},
      {"/app.js%00.html", 404, ""},
      {"/%zz", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = send("GET " + c.target + " HTTP/1.1\r\n" + host_line() + "\r\n");
    EXPECT_EQ(reply.status, c.status);
    // Checked whatever the status, so a 404 that still carried the file's text would fail.
    EXPECT_EQ(reply.body.find("outside"), std::string::npos);
    if (c.status == 200) {
      EXPECT_EQ(reply.header("content-type"), c.content_type);
    }
    expect_security_headers(reply, true);
  }
  auto head = exchange(service_->port(), "HEAD /app.js HTTP/1.1\r\n" + host_line() + "\r\n");
  EXPECT_EQ(head.status, 200);
  // HEAD tells the length a GET would have: `export {};` and its newline are 11 bytes.
  EXPECT_EQ(head.header("content-length"), "11");
}

// Four requests go over one connection, each sent once the reply before it has been read. Only the
// last asks to close, and only then must the service hang up.
TEST_F(Boundary, KeepsConnectionsAliveUnlessAskedToClose) {
  Connection connection(service_->port());
  for (int i = 0; i < 3; ++i) {
    connection.send(request_text(*service_, "GET", "/api/resources"));
    auto reply = connection.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"state":"starting"})");
  }
  connection.send(request_text(*service_, "GET", "/api/resources", "Connection: close\r\n"));
  EXPECT_EQ(connection.read_reply().status, 200);
  EXPECT_TRUE(connection.closed_by_peer());
}

// The connections stay open until the test ends, so each request below is answered while all 300
// are held: 100 with an unfinished head and 200 that sent nothing.
TEST_F(Boundary, StaysResponsiveWithManyIdleAndHostileConnections) {
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Connection>(service_->port()));
  // Half a head, never finished.
  for (int i = 0; i < 100; ++i) idle[i]->send("GET / HTTP/1.1\r\nHost: ");
  auto reply = send(request_text(*service_, "GET", "/api/resources"));
  EXPECT_EQ(reply.status, 200);
  // A head beyond the bound is refused, and the service goes on.
  auto huge = send("GET / HTTP/1.1\r\n" + host_line() + "X-Filler: " + std::string(64 * 1024, 'x') +
                   "\r\n\r\n");
  EXPECT_EQ(huge.status, 431);
  // An ordinary request again after the 431: refusing the filler of 65,536 bytes must cost no more
  // than that one exchange.
  EXPECT_EQ(send(request_text(*service_, "GET", "/api/resources")).status, 200);
}

}  // namespace
}  // namespace qel::desktop::testing
